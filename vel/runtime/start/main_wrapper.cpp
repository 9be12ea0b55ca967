// The C run time's call of the program's main function, when the link wraps main (linker option
// --wrap=main, see vel_link_runtime_startup): once main returns, the exit may proceed and tear down.
// Nothing else references this file.

#include "vel/runtime/start/exit_guard.h"

extern "C" int __real_main(int _nArguments, char **_pArguments, char **_pEnvironment);

extern "C" int __wrap_main(int _nArguments, char **_pArguments, char **_pEnvironment)
{
	int Result = __real_main(_nArguments, _pArguments, _pEnvironment);
	NMSVCRuntime::fg_SetExitProcessAllowed();
	NMSVCRuntime::fg_SetDestructionAllowed();
	return Result;
}
