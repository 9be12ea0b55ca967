#pragma once

// The custom-settings definition with every user's choice in it: the text that a copy of the
// definition, with one new "Choice" child per user under the choices' node, writes; made without that
// tree, and without the writer's whole output held as code points, which at 100,000 users came to
// tens of megabytes at the very end of every run.
//
// The definition is written once with one placeholder choice. The text before the placeholder's key
// and after its line are kept; the choices' lines go between, each as the writer writes a new child
// of that node: its indentation (one tab per level, none before the first, which follows what the
// writer put before the placeholder), the key, a blank, the value's token and a line break.
//
//   CChoicesDefinition Definition(Tree, "A/B/Choices", bAnyChoice);
//   CDefinitionDigest Digest = Definition.f_Digest(fEachChoice);      // nothing held
//   if (!Registered.f_Matches(Digest))
//       Register(Definition.f_Text(fEachChoice, Digest.f_GetLength())); // allocated once

#include <cstdint>
#include <functional>
#include <string>

#include "authintegration/publish/registered_definition.h"
#include "vel/storage/registry.h"
#include "vel/str/mstr.h"

namespace NAuthIntegration
{
	class CChoicesDefinition
	{
	public:
		using FChoice = std::function<void(NVel::NStr::CMStr const &_Value)>;
		// Calls its argument with every choice's value, in order; called once per pass.
		using FEachChoice = std::function<void(FChoice const &_fChoice)>;

		// _pPath: the choices' node, keys separated by "/" (created when missing). _bAnyChoice: whether
		// there will be a choice (with none the node is written as the tree has it).
		CChoicesDefinition(NVel::NRegistry::CRegistryPreserve const &_Definition, char const *_pPath, bool _bAnyChoice);

		CDefinitionDigest f_Digest(FEachChoice const &_fEachChoice) const;
		// _Length: the text's length in UTF-16 units, as the digest counted it.
		std::wstring f_Text(FEachChoice const &_fEachChoice, uint64_t _Length) const;

	private:
		void fp_Write(FEachChoice const &_fEachChoice, std::function<void(std::wstring const &_Piece)> const &_fOut) const;

		std::wstring m_Before;
		std::wstring m_After;
		bool m_bAnyChoice;
		NVel::NStr::CMStr m_Indentation;
		// What continues a value's line after a line feed in it: the first choice's, then the others'.
		NVel::NStr::CMStr m_FirstLinePrefix;
		NVel::NStr::CMStr m_LinePrefix;
	};
}
