// The registry text reader.
//
// Text: keys with optional values, child blocks in braces, "//" and "/* */" comments, quoted parts with
// the escapes \" \\ \n \r \t, and a backslash outside quotes that joins a token across whitespace. Each
// key or value is one token; a key followed by a value or a "{" makes a node, created with its key taken
// as a path and always as a new node, so duplicate keys keep their text order.
//
// The Preserve reader also counts lines, records each node's source, line and quote flags, and keeps
// the text between items in the formatting slots:
//   0 before the key (for the first node of a root's text: everything before it)
//   1 between key and value
//   2 after the value up to and including the last line feed before the next item
//   3 before "{" after the last line feed; 4 after "{" up to and including the last line feed
//   5 before "}" after the last line feed; 6 after "}" up to and including the last line feed
// Text between items is cut at its last line feed when both parts consist of whitespace and whole
// comments; otherwise it stays in one piece in front of the next item.
//
// Scopes are kept on an explicit stack, so nesting depth costs heap, not machine stack.
//
// A settings file may hold line breaks inside quotes, so a quote left open on one line takes in the
// lines after it up to the next quote, and the parse goes wrong far below, at the end of the text or at
// a brace. An error therefore names the line where such a quote opened: the quoted part that reached
// the error while it ran over lines, or, before that, the first quoted part that ran over lines and
// whose closing quote is followed directly by more of the token (the next value's opening quote
// closed it: `Key "open` ... `Next "value"`). A quoted value that spans lines on purpose ends at
// whitespace, a brace, a comment or a continuation backslash, and moves no error.

#include "vel/storage/registry.h"

#include <type_traits>

#include "vel/core/memory/exception.h"
#include "vel/core/containers/vector.h"
#include "vel/format/format.h"
#include "vel/storage/registry_text.h"
#include "vel/str/mstr.h"

namespace NVel::NRegistry
{
	namespace
	{
		using NStr::CStr;

		constexpr char mc_pNoMatchingOpen[] = "{}({}): No matching '{{' found";
		constexpr char mc_pNoMatchingClose[] = "{}({}): No matching '}' found";
		constexpr char mc_pMismatching[] = "{}({}): Mismatching key/value pairs within scope";
		constexpr char mc_pChildrenWithoutKey[] = "{}({}): Children without key not supported";
		constexpr char mc_pTwoChildSections[] = "{}({}): You cannot specify two child sections for one key";
		constexpr char mc_pNoEndBlockComment[] = "{}({}): No end found for block comment";
		constexpr char mc_pContinuation[] = "{}({}): \\ needs to be followed with a continuation of the text";
		constexpr char mc_pInvalidEscape[] = "{}({}): Invalid escape character";
		constexpr char mc_pNoEndQuoteLine[] = "{}({}): No matching end for escaped text (\") before end of line";
		constexpr char mc_pNoEndQuote[] = "{}({}): No matching end for escaped text (\")";

		template <typename t_CRegistry, typename t_CChar>
		class TCRegistryReader
		{
		public:
			static constexpr bool mc_bPreserve = t_CRegistry::mc_bPreserve;

			TCRegistryReader(t_CChar const *_pText, CStr const &_SourceName, bool _bNamed)
				: m_pText(_pText)
				, m_bNamed(_bNamed)
			{
				if constexpr (mc_bPreserve)
				{
					m_SourceName = _SourceName;
					if (_bNamed)
						m_NodeSourceName = _SourceName;
				}
			}

			void f_Parse(t_CRegistry &_Root)
			{
				fp_PushScope(&_Root, 0);
				for (;;)
				{
					uint32_t Char = fp_Char(m_Position);
					if (Char == 0)
					{
						CScope &Scope = fp_Top();
						if (Scope.m_bKeyPending)
							fp_Throw(mc_pMismatching, m_Line);
						if (m_nScopes > 1)
							fp_Throw(mc_pNoMatchingClose, Scope.m_OpenLine);
						fp_EndTopLevel();
						return;
					}
					if (fg_IsRegistryWhitespace(Char))
					{
						if (Char == 10)
							++m_Line;
						++m_Position;
						continue;
					}
					if (Char == '/')
					{
						uint32_t Next = fp_Char(m_Position + 1);
						if (Next == '/')
						{
							fp_SkipLineComment();
							continue;
						}
						if (Next == '*')
						{
							fp_SkipBlockComment();
							continue;
						}
					}
					if (Char == '{')
						fp_OpenBlock();
					else if (Char == '}')
						fp_CloseBlock();
					else
						fp_Token();
				}
			}

		private:
			struct CScope
			{
				t_CRegistry *m_pNode = nullptr;          // the node this scope's nodes go under
				t_CRegistry *m_pCurrent = nullptr;       // the last node made here
				t_CRegistry *m_pLastWithBlock = nullptr; // the last node here that received a block
				NStr::CMStr m_PendingKey;
				bool m_bKeyPending = false;
				bool m_bKeyQuoted = false;
				bool m_bAfterBlock = false;
				int32_t m_OpenLine = 0;
			};

			uint32_t fp_Char(mint _Position) const noexcept
			{
				return NStr::NPrivate::fg_UnitCodePoint(m_pText[_Position]);
			}

			bool fp_IsCommentStart(mint _Position) const noexcept
			{
				if (fp_Char(_Position) != '/')
					return false;
				uint32_t Next = fp_Char(_Position + 1);
				return Next == '/' || Next == '*';
			}

			CScope &fp_Top() noexcept
			{
				return m_Scopes.f_GetArray()[m_nScopes - 1];
			}

			void fp_PushScope(t_CRegistry *_pNode, int32_t _OpenLine)
			{
				if (umint(m_nScopes) == m_Scopes.f_GetLen())
					m_Scopes.f_SetLen(umint(m_nScopes) * 2 + 8);
				CScope &Scope = m_Scopes.f_GetArray()[m_nScopes++];
				Scope = CScope();
				Scope.m_pNode = _pNode;
				Scope.m_OpenLine = _OpenLine;
			}

			[[noreturn]] void fp_Throw(char const *_pPattern, int32_t _Line) const
			{
				// The key-only reader names neither source nor line.
				int32_t Line = mc_bPreserve ? (m_OpenQuoteLine ? m_OpenQuoteLine : _Line) : 0;
				NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pPattern);
				Format.f_AddArgument(m_SourceName);
				Format.f_AddArgument(Line);
				CStr Message = Format.f_GetStr();
				throw NException::CException(NException::CException::mc_pClassName, __FILE__, __LINE__, DVelFunctionName, Message);
			}

			void fp_SkipLineComment() noexcept
			{
				m_Position += 2;
				for (;;)
				{
					uint32_t Char = fp_Char(m_Position);
					if (Char == 0)
						return;
					++m_Position;
					if (Char == 10)
					{
						++m_Line;
						return;
					}
				}
			}

			void fp_SkipBlockComment()
			{
				int32_t StartLine = m_Line;
				m_Position += 2;
				for (;;)
				{
					uint32_t Char = fp_Char(m_Position);
					if (Char == 0)
						fp_Throw(mc_pNoEndBlockComment, StartLine);
					if (Char == 10)
						++m_Line;
					else if (Char == '*' && fp_Char(m_Position + 1) == '/')
					{
						m_Position += 2;
						return;
					}
					++m_Position;
				}
			}

			// ---------------------------------------------------------------------------------------------
			// Tokens

			void fp_ScratchAppend(t_CChar const *_pUnits, mint _Count)
			{
				if (_Count <= 0)
					return;
				if (umint(m_ScratchLength + _Count) > m_Scratch.f_GetLen())
					m_Scratch.f_SetLen(umint(m_ScratchLength + _Count) * 2);
				t_CChar *pOut = m_Scratch.f_GetArray() + m_ScratchLength;
				for (mint i = 0; i < _Count; ++i)
					pOut[i] = _pUnits[i];
				m_ScratchLength += _Count;
			}

			void fp_ScratchAppendChar(t_CChar _Char)
			{
				fp_ScratchAppend(&_Char, 1);
			}

			// One key or value from the current position; the position ends just after it.
			NStr::CMStr fp_ReadToken(bool &o_bQuoted)
			{
				o_bQuoted = false;
				bool bPieced = false;
				m_ScratchLength = 0;
				mint RunStart = m_Position;
				for (;;)
				{
					uint32_t Char = fp_Char(m_Position);
					if (Char == 0 || fg_IsRegistryWhitespace(Char) || Char == '{' || Char == '}' || fp_IsCommentStart(m_Position))
						break;
					if (Char == '"')
					{
						fp_ScratchAppend(m_pText + RunStart, m_Position - RunStart);
						bPieced = true;
						o_bQuoted = true;
						++m_Position;
						fp_ReadQuoted();
						RunStart = m_Position;
						continue;
					}
					if (Char == '\\')
					{
						fp_ScratchAppend(m_pText + RunStart, m_Position - RunStart);
						bPieced = true;
						++m_Position;
						for (uint32_t Next; fg_IsRegistryWhitespace(Next = fp_Char(m_Position)); ++m_Position)
						{
							if (Next == 10)
								++m_Line;
						}
						uint32_t Next = fp_Char(m_Position);
						if (Next == 0 || Next == '{' || Next == '}' || fp_IsCommentStart(m_Position))
							fp_Throw(mc_pContinuation, m_Line);
						RunStart = m_Position;
						continue;
					}
					++m_Position;
				}
				if (!bPieced)
					return NPrivate::fg_MStrFromUnits(m_pText + RunStart, m_Position - RunStart);
				fp_ScratchAppend(m_pText + RunStart, m_Position - RunStart);
				return NPrivate::fg_MStrFromUnits(m_Scratch.f_GetArray(), m_ScratchLength);
			}

			// A quoted part after its opening quote; the position ends after the closing quote.
			void fp_ReadQuoted()
			{
				mint RunStart = m_Position;
				int32_t const OpenLine = m_Line;
				bool bOverLines = false;
				for (;;)
				{
					uint32_t Char = fp_Char(m_Position);
					if (Char == 0)
						fp_ThrowInQuote(mc_pNoEndQuote, bOverLines, OpenLine);
					if (Char == '"')
					{
						fp_ScratchAppend(m_pText + RunStart, m_Position - RunStart);
						++m_Position;
						if (bOverLines && !m_OpenQuoteLine && fp_ContinuesToken(m_Position))
							m_OpenQuoteLine = OpenLine;
						return;
					}
					if (Char == '\\')
					{
						fp_ScratchAppend(m_pText + RunStart, m_Position - RunStart);
						uint32_t Escaped = fp_Char(m_Position + 1);
						t_CChar Unit;
						switch (Escaped)
						{
						case '"':
							Unit = t_CChar('"');
							break;
						case '\\':
							Unit = t_CChar('\\');
							break;
						case 'n':
							Unit = t_CChar(10);
							break;
						case 'r':
							Unit = t_CChar(13);
							break;
						case 't':
							Unit = t_CChar(9);
							break;
						default:
							fp_ThrowInQuote(mc_pInvalidEscape, bOverLines, OpenLine);
						}
						fp_ScratchAppendChar(Unit);
						m_Position += 2;
						RunStart = m_Position;
						continue;
					}
					if (Char == 10 || Char == 13)
					{
						if (Char == 10)
							++m_Line;
						// Only a named text (a settings file) may hold line breaks inside quotes.
						if (!mc_bPreserve || !m_bNamed)
							fp_Throw(mc_pNoEndQuoteLine, m_Line);
						bOverLines = true;
					}
					++m_Position;
				}
			}

			// An error met inside a quoted part that runs over lines names the line where it opened.
			[[noreturn]] void fp_ThrowInQuote(char const *_pPattern, bool _bOverLines, int32_t _OpenLine)
			{
				if (_bOverLines && !m_OpenQuoteLine)
					m_OpenQuoteLine = _OpenLine;
				fp_Throw(_pPattern, m_Line);
			}

			// After a closing quote: the token goes on with a character or another quoted part (a continuation
			// backslash is a way of writing one value in pieces, not a sign of a quote left open).
			bool fp_ContinuesToken(mint _Position) const noexcept
			{
				uint32_t Char = fp_Char(_Position);
				return Char != 0 && !fg_IsRegistryWhitespace(Char) && Char != '{' && Char != '}' && Char != '\\' && !fp_IsCommentStart(_Position);
			}

			void fp_Token()
			{
				CScope &Scope = fp_Top();
				mint TokenStart = m_Position;
				bool bQuoted;
				NStr::CMStr Token = fp_ReadToken(bQuoted);
				if (!Scope.m_bKeyPending)
				{
					if constexpr (mc_bPreserve)
						fp_CaptureBeforeKey(Scope, TokenStart);
					Scope.m_PendingKey = static_cast<NStr::CMStr &&>(Token);
					Scope.m_bKeyQuoted = bQuoted;
					Scope.m_bKeyPending = true;
				}
				else
				{
					t_CRegistry &Node = Scope.m_pNode->f_FindOrCreateChild(Scope.m_PendingKey, true);
					Node.f_GetValue() = static_cast<NStr::CMStr &&>(Token);
					if constexpr (mc_bPreserve)
					{
						fp_Stamp(Node, Scope.m_bKeyQuoted);
						Node.f_SetValueQuoted(bQuoted);
						Node.f_SetSlot(ERegistrySlot_BeforeKey, m_PendingSlot0);
						Node.f_SetSlot(ERegistrySlot_KeyValue, fp_Text(m_PendingStart, TokenStart));
					}
					Scope.m_pCurrent = &Node;
					Scope.m_bKeyPending = false;
					Scope.m_PendingKey = NStr::CMStr();
				}
				Scope.m_bAfterBlock = false;
				m_PendingStart = m_Position;
			}

			// ---------------------------------------------------------------------------------------------
			// Blocks

			void fp_OpenBlock()
			{
				CScope &Scope = fp_Top();
				mint BracePosition = m_Position;
				t_CRegistry *pReceiver;
				if (Scope.m_bKeyPending)
				{
					pReceiver = &Scope.m_pNode->f_FindOrCreateChild(Scope.m_PendingKey, true);
					pReceiver->f_GetValue().f_ClearForType(NStr::CMStr::EType_Char);
					if constexpr (mc_bPreserve)
					{
						fp_Stamp(*pReceiver, Scope.m_bKeyQuoted);
						pReceiver->f_SetSlot(ERegistrySlot_BeforeKey, m_PendingSlot0);
					}
					Scope.m_pCurrent = pReceiver;
					Scope.m_bKeyPending = false;
					Scope.m_PendingKey = NStr::CMStr();
				}
				else
				{
					if (!Scope.m_pCurrent)
						fp_Throw(mc_pChildrenWithoutKey, m_Line);
					if (Scope.m_pCurrent == Scope.m_pLastWithBlock)
						fp_Throw(mc_pTwoChildSections, m_Line);
					pReceiver = Scope.m_pCurrent;
				}
				if constexpr (mc_bPreserve)
				{
					mint Split = fp_ValidSplit(m_PendingStart, BracePosition);
					if (Split >= 0)
					{
						pReceiver->f_SetSlot(ERegistrySlot_AfterValue, fp_Text(m_PendingStart, Split));
						pReceiver->f_SetSlot(ERegistrySlot_BeforeOpen, fp_Text(Split, BracePosition));
					}
					else
					{
						pReceiver->f_SetSlot(ERegistrySlot_AfterValue, NStr::CMStr());
						pReceiver->f_SetSlot(ERegistrySlot_BeforeOpen, fp_Text(m_PendingStart, BracePosition));
					}
					// The first child may stand on the "{" line: nothing is then written after the "{".
					pReceiver->f_SetSlotPresent(ERegistrySlot_AfterOpen);
				}
				Scope.m_pLastWithBlock = pReceiver;
				++m_Position;
				m_PendingStart = m_Position;
				fp_PushScope(pReceiver, m_Line);
			}

			void fp_CloseBlock()
			{
				CScope &Scope = fp_Top();
				if (Scope.m_bKeyPending)
					fp_Throw(mc_pMismatching, m_Line);
				if (m_nScopes == 1)
					fp_Throw(mc_pNoMatchingOpen, m_Line);
				if constexpr (mc_bPreserve)
				{
					mint Rest = fp_PlaceLineEnd(Scope, m_Position);
					Scope.m_pNode->f_SetSlot(ERegistrySlot_BeforeClose, fp_Text(Rest, m_Position));
				}
				Scope = CScope();
				--m_nScopes;
				fp_Top().m_bAfterBlock = true;
				++m_Position;
				m_PendingStart = m_Position;
			}

			void fp_EndTopLevel()
			{
				if constexpr (mc_bPreserve)
				{
					CScope &Scope = fp_Top();
					// The rest of the text, kept even when empty so that no line break is added on writing.
					if (Scope.m_pCurrent)
						Scope.m_pCurrent->f_SetSlot(fs_LineEndSlot(Scope), fp_Text(m_PendingStart, m_Position));
				}
				fp_Top() = CScope();
				m_nScopes = 0;
			}

			// ---------------------------------------------------------------------------------------------
			// Formatting capture

			// The slot that ends the current node's last line: after its "}" once it had a block, else after
			// its value. The text that follows goes there, or, when it could not be split, the slot is only
			// marked present so that writing adds no line break of its own.
			static int fs_LineEndSlot(CScope const &_Scope) noexcept
			{
				return _Scope.m_bAfterBlock ? ERegistrySlot_AfterClose : ERegistrySlot_AfterValue;
			}

			void fp_Stamp(t_CRegistry &_Node, bool _bKeyQuoted)
			{
				_Node.f_SetSourceName(m_NodeSourceName);
				_Node.f_SetLine(uint32_t(m_Line));
				_Node.f_SetKeyQuoted(_bKeyQuoted);
			}

			// The text between two positions, a recent equal text shared rather than copied (slots repeat
			// the same indentation and line ends all through a text).
			NStr::CMStr fp_Text(mint _Start, mint _End)
			{
				mint Length = _End - _Start;
				if (Length <= 0)
					return NStr::CMStr();
				if (Length <= mc_CacheMaxLength)
				{
					for (auto &Entry : m_Cache)
					{
						if (Entry.m_Length == Length && fp_Equal(Entry, _Start, Length))
							return Entry.m_Text;
					}
				}
				NStr::CMStr Text = NPrivate::fg_MStrFromUnits(m_pText + _Start, Length);
				if (Length <= mc_CacheMaxLength)
				{
					CCacheEntry &Entry = m_Cache[m_iNextCache];
					m_iNextCache = (m_iNextCache + 1) % mc_CacheSize;
					Entry.m_Length = Length;
					for (mint i = 0; i < Length; ++i)
						Entry.m_Units[i] = m_pText[_Start + i];
					Entry.m_Text = Text;
				}
				return Text;
			}

			// Only whitespace and whole comments between the positions; line comments only where allowed.
			bool fp_IsWellFormed(mint _Start, mint _End, bool _bLineComments) const noexcept
			{
				mint i = _Start;
				while (i < _End)
				{
					uint32_t Char = fp_Char(i);
					if (fg_IsRegistryWhitespace(Char))
					{
						++i;
						continue;
					}
					if (Char != '/' || i + 1 >= _End)
						return false;
					uint32_t Next = fp_Char(i + 1);
					if (Next == '*')
					{
						mint j = i + 2;
						while (j + 1 < _End && !(fp_Char(j) == '*' && fp_Char(j + 1) == '/'))
							++j;
						if (j + 1 >= _End)
							return false;
						i = j + 2;
					}
					else if (Next == '/' && _bLineComments)
					{
						mint j = i + 2;
						while (j < _End && fp_Char(j) != 10)
							++j;
						if (j >= _End)
							return false;
						i = j + 1;
					}
					else
						return false;
				}
				return true;
			}

			// The position just after the last line feed of the text between the positions when both sides
			// of it are well formed (the right side holds no line comment), else -1.
			mint fp_ValidSplit(mint _Start, mint _End) const noexcept
			{
				mint Split = _End;
				while (Split > _Start && fp_Char(Split - 1) != 10)
					--Split;
				if (Split == _Start)
					return -1;
				if (!fp_IsWellFormed(_Start, Split, true) || !fp_IsWellFormed(Split, _End, false))
					return -1;
				return Split;
			}

			// Before a key token: the text since the last item goes after the current node (or after the
			// "{" of an empty block) up to its last line feed, the rest in front of the coming node.
			void fp_CaptureBeforeKey(CScope &_Scope, mint _TokenStart)
			{
				if (m_nScopes == 1 && !_Scope.m_pNode->f_GetParent() && !_Scope.m_pCurrent)
				{
					m_PendingSlot0 = fp_Text(m_PendingStart, _TokenStart);
					return;
				}
				m_PendingSlot0 = fp_Text(fp_PlaceLineEnd(_Scope, _TokenStart), _TokenStart);
			}

			// The pending text up to its last valid line feed goes after the current node (or after the
			// "{" of an empty block); returns where the rest, which belongs to what comes next, starts.
			mint fp_PlaceLineEnd(CScope &_Scope, mint _End)
			{
				mint Split = fp_ValidSplit(m_PendingStart, _End);
				if (Split < 0)
				{
					if (_Scope.m_pCurrent)
						_Scope.m_pCurrent->f_SetSlotPresent(fs_LineEndSlot(_Scope));
					return m_PendingStart;
				}
				NStr::CMStr Left = fp_Text(m_PendingStart, Split);
				if (_Scope.m_pCurrent)
					_Scope.m_pCurrent->f_SetSlot(fs_LineEndSlot(_Scope), Left);
				else
					_Scope.m_pNode->f_SetSlot(ERegistrySlot_AfterOpen, Left);
				return Split;
			}

			static constexpr mint mc_CacheSize = 8;
			static constexpr mint mc_CacheMaxLength = 16;

			struct CCacheEntry
			{
				mint m_Length = 0;
				t_CChar m_Units[mc_CacheMaxLength];
				NStr::CMStr m_Text;
			};

			bool fp_Equal(CCacheEntry const &_Entry, mint _Start, mint _Length) const noexcept
			{
				for (mint i = 0; i < _Length; ++i)
				{
					if (_Entry.m_Units[i] != m_pText[_Start + i])
						return false;
				}
				return true;
			}

			t_CChar const *m_pText;
			bool m_bNamed;
			CStr m_SourceName;            // in messages
			NStr::CMStr m_NodeSourceName; // on nodes
			int32_t m_Line = 1;
			// The line where a quote that ran over lines opened, once one is taken for left open; errors name it.
			int32_t m_OpenQuoteLine = 0;
			mint m_Position = 0;
			mint m_PendingStart = 0;
			NStr::CMStr m_PendingSlot0;
			NContainer::TCVector<CScope> m_Scopes;
			mint m_nScopes = 0;
			NContainer::TCVector<t_CChar> m_Scratch;
			mint m_ScratchLength = 0;
			CCacheEntry m_Cache[mc_CacheSize];
			mint m_iNextCache = 0;
		};

		template <typename t_CRegistry>
		void fg_Parse(t_CRegistry &_Node, NStr::CMStr const &_Text, CStr const &_SourceName, bool _bNamed)
		{
			_Node.f_DeleteAllChildren();
			_Text.f_VisitText([&](auto const *_pText) {
				using CChar = std::remove_cv_t<std::remove_pointer_t<decltype(_pText)>>;
				TCRegistryReader<t_CRegistry, CChar> Reader(_pText, _SourceName, _bNamed);
				Reader.f_Parse(_Node);
			});
		}
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::f_ParseStr(CMStr const &_Text)
	{
		fg_Parse(*this, _Text, CStr(), false);
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::f_ParseStr(CMStr const &_Text, NStr::CStr const &_SourceName)
		requires(mc_bPreserve)
	{
		this->m_SourceName = CMStr(_SourceName);
		this->f_SetLine(0);
		fg_Parse(*this, _Text, _SourceName, true);
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::f_ParseStream(NStream::CBinaryStream &_Stream)
		requires(mc_bPreserve)
	{
		CMStr Text(_Stream);
		f_ParseStr(Text);
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::f_ParseFile(NStream::CBinaryStream &_Stream, NStr::CStr const &_SourceName)
		requires(mc_bPreserve)
	{
		CMStr Text(_Stream);
		f_ParseStr(Text, _SourceName);
	}

	template void CRegistryPreserve::f_ParseStr(CMStr const &);
	template void CRegistryPreserve::f_ParseStr(CMStr const &, NStr::CStr const &);
	template void CRegistryPreserve::f_ParseStream(NStream::CBinaryStream &);
	template void CRegistryPreserve::f_ParseFile(NStream::CBinaryStream &, NStr::CStr const &);
	template void CRegistryMulti::f_ParseStr(CMStr const &);
}
