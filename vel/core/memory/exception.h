#pragma once

#include <cstdint>

#include "vel/core/threads/atomic.h"
#include "vel/core/types.h"
#include "vel/str/str_fixed.h"
#include "vel/str/str_type.h"

// g++ prints the types in a function's signature relative to the function's own namespace; this
// namespace encloses no type, so every name in the signature comes out fully qualified.
namespace NVelTypeNameSignature
{
	template <typename t_CType>
	constexpr char const *fg_Get() noexcept
	{
		return __PRETTY_FUNCTION__;
	}
}

namespace NVel
{
	namespace NPrivate
	{
		// Turns a compiler signature of fg_GetTypeName<T> into the type's name text (see exception.cpp).
		void fg_CutTypeName(char const *_pSignature, char *o_pBuffer, mint _BufferSize) noexcept;
	}

	// Constant name text of a type, cut once from this function's own signature and kept.
	// Class types read "class N::C<class N::D>", as the crash texts and the log expect.
	template <typename t_CType>
	char const *fg_GetTypeName() noexcept
	{
		static char s_Buffer[sizeof(__PRETTY_FUNCTION__) * 4 + 256];
		static volatile bool s_bComputed = false;
		if (!s_bComputed)
		{
			// Two threads computing at once write the same bytes; the flag follows the text.
			NPrivate::fg_CutTypeName(NVelTypeNameSignature::fg_Get<t_CType>(), s_Buffer, sizeof(s_Buffer));
			__atomic_thread_fence(__ATOMIC_RELEASE);
			s_bComputed = true;
		}
		return s_Buffer;
	}
}

namespace NVel::NStr
{
	struct CStrImp_Dynamic_ParamsDeflauts;
	struct CStrImp_Dynamic_ParamsNonTracked;
	template <typename t_CChar, typename t_CParams>
	struct TCStrTraits;
	template <typename t_CTraits>
	class TCStr;
}

namespace NVel::NException
{
	inline constexpr uint32_t mc_ExceptionTag = 0xE538CB10u;
	inline constexpr mint mc_InlineMessageSize = 128;      // 127 bytes and the terminator
	inline constexpr mint mc_BackTraceMaxFrames = 128;

	// The two message strings of the record, tracked and non-tracked (complete in vel/str/str.h, which
	// itself needs this header).
	using CTrackedMessage = NStr::TCStr<NStr::TCStrTraits<char, NStr::CStrImp_Dynamic_ParamsDeflauts>>;
	using CNonTrackedMessage = NStr::TCStr<NStr::TCStrTraits<char, NStr::CStrImp_Dynamic_ParamsNonTracked>>;

	// The return addresses captured when the record was built; frames begin inside the constructor.
	struct CBackTrace
	{
		void *m_Frames[mc_BackTraceMaxFrames];
		umint m_nFrames;
	};

	// Base of every framework exception. Throw by value, catch by reference, read with f_GetErrorStr.
	// The three texts are constants that are stored, not copied. No virtual operations.
	// Two storage families: the ordinary constructors put a long message on the tracked heap; the
	// non-tracked string and fixed-string constructors (the memory system's and the runtime layer's
	// failure paths) use the non-tracked heap only, so describing a failed tracked heap never needs it.
	// Copies keep the family. The back trace is inline: it can never be lost.
	class CExceptionBase
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionBase";

		// Every throw site passes: class name, source file, line, function, message.
		// C text: inline up to 127 bytes, else a tracked string.
		CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, char const *_pMessage) noexcept;
		// A string takes one more reference, whatever its length.
		CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, CTrackedMessage const &_Message) noexcept;
		CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, CNonTrackedMessage const &_Message) noexcept;
		// A message formatted into a fixed buffer (failure paths that must not need a heap to describe a heap).
		template <mint t_Capacity>
		CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, NStr::TCStrImp_Fixed<char, t_Capacity> const &_Message) noexcept
			: CExceptionBase(_pClassName, _pFile, _Line, _pFunction)
		{
			fp_SetMessage(_Message.f_GetStr(), _Message.f_GetLen(), _Message.f_GetType());
		}

		CExceptionBase(CExceptionBase const &_Other) noexcept;
		CExceptionBase &operator=(CExceptionBase const &_Other) noexcept;
		~CExceptionBase();

		// The message as a tracked string: a new reference to a tracked message, a tracked copy of a
		// non-tracked one, else built from the inline text with its encoding.
		CTrackedMessage f_GetErrorStr() const;
		// The message without allocating; valid while the exception lives.
		char const *f_GetMessage() const noexcept;
		NStr::EStrType f_GetMessageType() const noexcept;
		bool f_IsMessageInline() const noexcept;
		// The message string of either family, or null when the message is inline.
		CTrackedMessage const *f_GetTrackedMessage() const noexcept { return m_pTrackedMessage; }
		CNonTrackedMessage const *f_GetNonTrackedMessage() const noexcept { return m_pNonTrackedMessage; }

		uint32_t f_GetTag() const noexcept { return m_Tag; }
		char const *f_GetClassName() const noexcept { return m_pClassName; }
		char const *f_GetFile() const noexcept { return m_pFile; }
		char const *f_GetFunction() const noexcept { return m_pFunction; }
		int32_t f_GetLine() const noexcept { return m_Line; }
		CBackTrace const &f_GetBackTrace() const noexcept { return m_BackTrace; }

		// Invariant checker for tests.
		bool f_CheckInvariants() const noexcept;

	protected:
		// Record without message (inline text empty); the caller sets it with fp_SetMessage.
		CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction) noexcept;

		// Captures a fresh back trace, then stores the message inline (up to 127 bytes) or as a
		// non-tracked string. Never touches the tracked heap.
		void fp_SetMessage(char const *_pText, NStr::EStrType _Type) noexcept;
		void fp_SetMessage(char const *_pText, mint _Length, NStr::EStrType _Type) noexcept;

	private:
		void fp_Init(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction) noexcept;
		void fp_CaptureBackTrace() noexcept;
		void fp_StoreInline(char const *_pText, mint _Length, NStr::EStrType _Type) noexcept;
		void fp_CopyMessage(CExceptionBase const &_Other) noexcept;
		void fp_ReleaseMessages() noexcept;

		uint32_t m_Tag;
		char const *m_pClassName;
		char const *m_pFile;
		char const *m_pFunction;
		int32_t m_Line;
		char m_Message[mc_InlineMessageSize];
		NStr::EStrType m_Encoding;
		CTrackedMessage *m_pTrackedMessage;         // a one-word block of the tracked heap
		CNonTrackedMessage *m_pNonTrackedMessage;   // a one-word block of the non-tracked heap
		CBackTrace m_BackTrace;
	};

	struct CNormalExceptionTag
	{
	};

	template <typename t_CTag>
	class TCException : public CExceptionBase
	{
	public:
		static constexpr char const *mc_pClassName = "CException";

		// A null class name becomes this type's own name text.
		TCException(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, char const *_pMessage) noexcept
			: CExceptionBase(fs_ClassName(_pClassName), _pFile, _Line, _pFunction, _pMessage)
		{
		}

		TCException(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, CTrackedMessage const &_Message) noexcept
			: CExceptionBase(fs_ClassName(_pClassName), _pFile, _Line, _pFunction, _Message)
		{
		}

		TCException(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, CNonTrackedMessage const &_Message) noexcept
			: CExceptionBase(fs_ClassName(_pClassName), _pFile, _Line, _pFunction, _Message)
		{
		}

		template <mint t_Capacity>
		TCException(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, NStr::TCStrImp_Fixed<char, t_Capacity> const &_Message) noexcept
			: CExceptionBase(fs_ClassName(_pClassName), _pFile, _Line, _pFunction, _Message)
		{
		}

	private:
		static char const *fs_ClassName(char const *_pClassName) noexcept
		{
			return _pClassName ? _pClassName : fg_GetTypeName<TCException>();
		}
	};

	using CException = TCException<CNormalExceptionTag>;

	// Kinds a handler can select by; each is exactly the base record.
	class CExceptionMemory : public TCException<CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionMemory";
		using TCException::TCException;
	};

	class CExceptionBadFunctionCall : public TCException<CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionBadFunctionCall";
		using TCException::TCException;
	};

	class CExceptionSystemImplementation : public TCException<CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionSystemImplementation";
		using TCException::TCException;
	};

	namespace NPrivate
	{
		// Qualified function name cut at compile time out of a compiler signature
		// ("void NVel::NSys::fg_Foo(int)" gives "NVel::NSys::fg_Foo").
		template <mint t_Size>
		struct TCFunctionName
		{
			char m_Text[t_Size] = {};

			constexpr TCFunctionName(char const (&_Signature)[t_Size]) noexcept
			{
				mint End = fs_FindNameEnd(_Signature);
				mint Start = End;
				mint Depth = 0;
				while (Start > 0)
				{
					char Char = _Signature[Start - 1];
					if (Char == '>')
						++Depth;
					else if (Char == '<')
						--Depth;
					else if (Depth == 0 && (Char == ' ' || Char == '*' || Char == '&'))
						break;
					--Start;
				}
				for (mint i = Start; i < End; ++i)
					m_Text[i - Start] = _Signature[i];
			}

			static constexpr mint fs_FindNameEnd(char const (&_Signature)[t_Size]) noexcept
			{
				mint Depth = 0;
				for (mint i = 0; i < t_Size - 1; ++i)
				{
					char Char = _Signature[i];
					if (Char == '<')
						++Depth;
					else if (Char == '>')
						--Depth;
					else if (Char == '(' && Depth == 0)
					{
						// "operator()" keeps its own parentheses.
						if (i >= 8 && _Signature[i - 8] == 'o' && _Signature[i - 1] == 'r' && _Signature[i + 1] == ')')
						{
							++i;
							continue;
						}
						return i;
					}
				}
				return t_Size - 1;
			}
		};
	}
}

// The qualified name of the enclosing function, as a constant text.
#define DVelFunctionName                                                                                              \
	(__extension__({                                                                                                     \
		static constexpr ::NVel::NException::NPrivate::TCFunctionName<sizeof(__PRETTY_FUNCTION__)> s_VelFunctionName{ \
			__PRETTY_FUNCTION__};                                                                                        \
		s_VelFunctionName.m_Text;                                                                                        \
	}))

// Builds an exception of a class with the five things every throw site passes, in order:
// class name, source file, line, function, message. Usage: DVelThrow(CExceptionMemory, "text");
#define DVelException(d_Class, d_Message) d_Class(d_Class::mc_pClassName, __FILE__, __LINE__, DVelFunctionName, d_Message)
#define DVelThrow(d_Class, d_Message) throw DVelException(d_Class, d_Message)
