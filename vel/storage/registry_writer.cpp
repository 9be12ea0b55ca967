// The registry text writer: the text of a tree that reads back into an equal tree. A Preserve tree
// gets back the comments and line structure it was read with; indentation that was only whitespace is
// written anew as one tab per level. Children come out in the order of their set.

#include "vel/storage/registry.h"

#include <type_traits>

#include "vel/core/containers/vector.h"
#include "vel/storage/registry_text.h"

namespace NVel::NRegistry
{
	namespace
	{
		using NStr::CMStr;
		using NStr::CStr;

		bool fg_HasNonWhitespace(CMStr const &_Text) noexcept
		{
			return _Text.f_VisitText([](auto const *_pText) {
				for (; *_pText; ++_pText)
				{
					if (!fg_IsRegistryWhitespace(NStr::NPrivate::fg_UnitCodePoint(*_pText)))
						return true;
				}
				return false;
			});
		}

		bool fg_HasLineFeed(CMStr const &_Text) noexcept
		{
			return _Text.f_VisitText([](auto const *_pText) {
				for (; *_pText; ++_pText)
				{
					if (*_pText == 10)
						return true;
				}
				return false;
			});
		}

		// Whether the token reads back as itself without quotes.
		template <typename t_CChar>
		bool fg_CanWriteBare(t_CChar const *_pText) noexcept
		{
			if (!*_pText)
				return false;
			for (; *_pText; ++_pText)
			{
				uint32_t Char = NStr::NPrivate::fg_UnitCodePoint(*_pText);
				if (Char <= 32 || Char == '"' || Char == '#' || Char == '\\' || Char == '{' || Char == '}')
					return false;
				if (Char == '/' && (_pText[1] == t_CChar('/') || _pText[1] == t_CChar('*')))
					return false;
			}
			return true;
		}


		// The output as code points, turned into one string of the narrowest width at the end: appending
		// piece by piece to a shared string would copy it every time.
		//
		// It follows the output as the reader will see it (code, quotes, comments), so that nothing appended
		// is swallowed by what stands before it: a line comment that ended a text without a line break gets
		// one when more output follows, and a token is kept apart from a next character that would continue
		// it or, after its last "/", open a comment.
		class CTextBuilder
		{
		public:
			template <typename t_CChar>
			void f_AppendUnits(t_CChar const *_pText, mint _Count)
			{
				m_PendingTail = CMStr();
				if (_Count <= 0)
					return;
				fp_Separate(_pText, _Count);
				fp_AppendRaw(_pText, _Count);
			}
			// What was just written is a token (key or value).
			void f_EndToken() noexcept
			{
				m_bAfterToken = true;
			}
			bool f_IsInLineComment() const noexcept
			{
				return m_State == EState_LineComment;
			}
			void f_Append(CMStr const &_Text)
			{
				_Text.f_VisitText([&](auto const *_pText) { f_AppendUnits(_pText, _Text.f_GetLen()); });
			}
			void f_AppendChar(uint32_t _Char)
			{
				f_AppendUnits(&_Char, 1);
			}
			void f_AppendText(char const *_pText)
			{
				for (; *_pText; ++_pText)
					f_AppendChar(uint8_t(*_pText));
			}
			bool f_IsEmpty() const noexcept
			{
				return m_Length == 0;
			}
			uint32_t f_GetLastChar() const noexcept
			{
				return m_Length ? m_Units.f_GetArray()[m_Length - 1] : 0;
			}
			// What stands for the current output line: its text after the last line feed, every
			// character that is not whitespace turned into a space.
			CMStr f_GetLinePrefix() const
			{
				uint32_t const *pUnits = m_Units.f_GetArray();
				mint LineStart = m_Length;
				while (LineStart > 0 && pUnits[LineStart - 1] != 10)
					--LineStart;
				mint Length = m_Length - LineStart;
				if (Length <= 0)
					return CMStr();
				CStr Prefix;
				Prefix.f_Reserve(Length + 1);
				char *pOut = Prefix.f_GetBuffer();
				for (mint i = 0; i < Length; ++i)
				{
					uint32_t Char = pUnits[LineStart + i];
					pOut[i] = fg_IsRegistryWhitespace(Char) ? char(Char) : ' ';
				}
				Prefix.f_SetLen(Length);
				return CMStr(Prefix);
			}
			// Blanks that end a line-end text after its last line feed: the next item's own indentation
			// replaces them (as the reader would take them for it), and only the end of the text keeps them.
			void f_SetPendingTail(CMStr const &_Tail)
			{
				m_PendingTail = _Tail;
			}
			CMStr f_GetStr()
			{
				if (!m_PendingTail.f_IsEmpty())
					f_Append(CMStr(m_PendingTail));
				return NPrivate::fg_MStrFromUnits(m_Units.f_GetArray(), m_Length);
			}

		private:
			enum EState
			{
				EState_Code,
				EState_Quote,
				EState_QuoteEscape,
				EState_LineComment,
				EState_BlockComment,
				EState_BlockCommentStar
			};

			template <typename t_CChar>
			void fp_Separate(t_CChar const *_pText, mint _Count)
			{
				bool bAfterToken = m_bAfterToken;
				m_bAfterToken = false;
				if (m_State == EState_LineComment)
				{
					// Blanks up to a line break may join the comment; anything else needs its own line.
					mint i = 0;
					while (i < _Count && NStr::NPrivate::fg_UnitCodePoint(_pText[i]) != 10 && fg_IsRegistryWhitespace(NStr::NPrivate::fg_UnitCodePoint(_pText[i])))
						++i;
					if (i == _Count || NStr::NPrivate::fg_UnitCodePoint(_pText[i]) != 10)
					{
						static uint32_t const c_LineBreak[] = {13, 10};
						fp_AppendRaw(c_LineBreak, 2);
					}
					return;
				}
				if (!bAfterToken)
					return;
				uint32_t Char = NStr::NPrivate::fg_UnitCodePoint(_pText[0]);
				uint32_t Next = _Count > 1 ? NStr::NPrivate::fg_UnitCodePoint(_pText[1]) : 0;
				bool bComment = Char == '/' && (Next == '/' || Next == '*');
				bool bEndsToken = fg_IsRegistryWhitespace(Char) || Char == '{' || Char == '}' || (bComment && f_GetLastChar() != '/');
				if (!bEndsToken)
				{
					uint32_t const Space = ' ';
					fp_AppendRaw(&Space, 1);
				}
			}

			template <typename t_CChar>
			void fp_AppendRaw(t_CChar const *_pText, mint _Count)
			{
				uint32_t *pOut = fp_Room(_Count);
				for (mint i = 0; i < _Count; ++i)
				{
					uint32_t Char = NStr::NPrivate::fg_UnitCodePoint(_pText[i]);
					pOut[i] = Char;
					fp_Track(Char);
				}
				m_Length += _Count;
			}

			// The reader's view: a "/" in code may open a comment with the next character; the "/" that
			// closes a block comment opens nothing.
			void fp_Track(uint32_t _Char) noexcept
			{
				bool bSlash = m_bSlash;
				m_bSlash = false;
				switch (m_State)
				{
				case EState_Code:
					if (_Char == '"')
						m_State = EState_Quote;
					else if (bSlash && _Char == '/')
						m_State = EState_LineComment;
					else if (bSlash && _Char == '*')
						m_State = EState_BlockComment;
					else
						m_bSlash = _Char == '/';
					break;
				case EState_Quote:
					if (_Char == '\\')
						m_State = EState_QuoteEscape;
					else if (_Char == '"')
						m_State = EState_Code;
					break;
				case EState_QuoteEscape:
					m_State = EState_Quote;
					break;
				case EState_LineComment:
					if (_Char == 10)
						m_State = EState_Code;
					break;
				case EState_BlockComment:
				case EState_BlockCommentStar:
					if (m_State == EState_BlockCommentStar && _Char == '/')
						m_State = EState_Code;
					else
						m_State = _Char == '*' ? EState_BlockCommentStar : EState_BlockComment;
					break;
				}
			}

			uint32_t *fp_Room(mint _Count)
			{
				if (umint(m_Length + _Count) > m_Units.f_GetLen())
					m_Units.f_SetLen(umint(m_Length + _Count) * 2);
				return m_Units.f_GetArray() + m_Length;
			}

			NContainer::TCVector<uint32_t> m_Units;
			mint m_Length = 0;
			CMStr m_PendingTail;
			EState m_State = EState_Code;
			bool m_bSlash = false;
			bool m_bAfterToken = false;
		};

		template <typename t_CChar>
		void fg_WriteQuoted(t_CChar const *_pText, mint _Length, CTextBuilder &io_Output, CMStr const &_LinePrefix)
		{
			// Pieces end just after a line feed; between two pieces come a backslash, a line break and the
			// prefix, so the next piece starts on a new line under the token.
			io_Output.f_AppendChar('"');
			mint RunStart = 0;
			for (mint i = 0; i < _Length; ++i)
			{
				char const *pEscape;
				switch (NStr::NPrivate::fg_UnitCodePoint(_pText[i]))
				{
				case '\\':
					pEscape = "\\\\";
					break;
				case '"':
					pEscape = "\\\"";
					break;
				case 13:
					pEscape = "\\r";
					break;
				case 9:
					pEscape = "\\t";
					break;
				case 10:
					pEscape = "\\n\"\\\r\n";
					break;
				default:
					continue;
				}
				io_Output.f_AppendUnits(_pText + RunStart, i - RunStart);
				io_Output.f_AppendText(pEscape);
				if (_pText[i] == t_CChar(10))
				{
					io_Output.f_Append(_LinePrefix);
					io_Output.f_AppendChar('"');
				}
				RunStart = i + 1;
			}
			io_Output.f_AppendUnits(_pText + RunStart, _Length - RunStart);
			io_Output.f_AppendChar('"');
		}

		void fg_WriteTokenTo(CMStr const &_Token, CTextBuilder &io_Output, bool _bForceQuote, CMStr const &_LinePrefix)
		{
			_Token.f_VisitText([&](auto const *_pText) {
				if (!_bForceQuote && fg_CanWriteBare(_pText))
				{
					io_Output.f_Append(_Token);
					return;
				}
				mint Length = 0;
				while (_pText[Length])
					++Length;
				fg_WriteQuoted(_pText, Length, io_Output, _LinePrefix);
			});
			io_Output.f_EndToken();
		}

		// The constant pieces and the indentation per depth, made once per text.
		struct CPieces
		{
			CMStr m_CRLF = "\r\n";
			CMStr m_Space = " ";
			CMStr m_Open = "{";
			CMStr m_Close = "}";
			NContainer::TCVector<CMStr> m_Indentation;

			CMStr const &f_Indentation(mint _Depth)
			{
				while (mint(m_Indentation.f_GetLen()) <= _Depth)
				{
					mint nTabs = mint(m_Indentation.f_GetLen());
					CStr Tabs;
					if (nTabs > 0)
					{
						Tabs.f_Reserve(nTabs + 1);
						for (mint i = 0; i < nTabs; ++i)
							Tabs.f_GetBuffer()[i] = '\t';
						Tabs.f_SetLen(nTabs);
					}
					m_Indentation.f_Insert(CMStr(Tabs));
				}
				return m_Indentation.f_GetArray()[_Depth];
			}
		};

		// A token, its line prefix worked out only when it will need one.
		void fg_WriteToken(CMStr const &_Token, CTextBuilder &io_Output, bool _bForceQuote)
		{
			fg_WriteTokenTo(_Token, io_Output, _bForceQuote, fg_HasLineFeed(_Token) ? io_Output.f_GetLinePrefix() : CMStr());
		}

		// A line-end text (after a value or a brace). Its blanks after the last line feed stand where the
		// next item's indentation goes and are kept only at the end of the text.
		void fg_WriteLineEnd(CTextBuilder &io_Output, CMStr const &_Slot)
		{
			mint TailStart = _Slot.f_FindCharReverse('\n') + 1;
			CMStr Tail = _Slot.f_Extract(TailStart);
			if (Tail.f_IsEmpty() || fg_HasNonWhitespace(Tail))
			{
				io_Output.f_Append(_Slot);
				return;
			}
			if (TailStart > 0)
				io_Output.f_Append(_Slot.f_Left(TailStart));
			io_Output.f_SetPendingTail(Tail);
		}

		// A slot when it is not empty; nothing when it is present and empty; else the default.
		void fg_WriteSlotOr(CTextBuilder &io_Output, CMStr const &_Slot, bool _bPresent, CMStr const &_Default)
		{
			if (_Slot.f_IsEmpty())
			{
				if (!_bPresent)
					io_Output.f_Append(_Default);
				return;
			}
			fg_WriteLineEnd(io_Output, _Slot);
		}

		// In front of a brace: a stored text with a comment as it is; whitespace at the start of a line
		// becomes the indentation; whitespace after an item on the same line stays, so a text written
		// again comes out the same.
		void fg_WriteBeforeBrace(CTextBuilder &io_Output, CMStr const &_Slot, CMStr const &_Indentation)
		{
			if (fg_HasNonWhitespace(_Slot))
				io_Output.f_Append(_Slot);
			else if (!_Slot.f_IsEmpty() && !io_Output.f_IsEmpty() && io_Output.f_GetLastChar() != 10)
				io_Output.f_Append(_Slot);
			else
				io_Output.f_Append(_Indentation);
		}

		// The writing of one node before and after its children; returns whether a block was opened.
		template <typename t_CRegistry>
		bool fg_WriteHead(CTextBuilder &io_Output, CPieces &_Pieces, mint _Depth, t_CRegistry const &_Node)
		{
			CMStr const &Indentation = _Pieces.f_Indentation(_Depth);
			bool bChildren = _Node.f_HasChildren();
			if constexpr (!t_CRegistry::mc_bPreserve)
			{
				io_Output.f_Append(Indentation);
				fg_WriteToken(_Node.f_GetKey(), io_Output, false);
				if (!_Node.f_GetValue().f_IsEmpty() || !bChildren)
				{
					io_Output.f_Append(_Pieces.m_Space);
					fg_WriteToken(_Node.f_GetValue(), io_Output, false);
				}
				io_Output.f_Append(_Pieces.m_CRLF);
				if (!bChildren)
					return false;
				io_Output.f_Append(Indentation);
				io_Output.f_Append(_Pieces.m_Open);
				io_Output.f_Append(_Pieces.m_CRLF);
				return true;
			}
			else
			{
				CMStr const &Slot0 = _Node.f_GetSlot(ERegistrySlot_BeforeKey);
				mint LineStart = Slot0.f_FindCharReverse('\n') + 1;
				if (LineStart > 0 && fg_HasNonWhitespace(Slot0) && !fg_HasNonWhitespace(Slot0.f_Extract(LineStart)))
				{
					// Comments on lines of their own, then the key's indentation, which is written anew.
					io_Output.f_Append(Slot0.f_Left(LineStart));
					io_Output.f_Append(Indentation);
				}
				else if (fg_HasNonWhitespace(Slot0))
					io_Output.f_Append(Slot0);
				else if (!Indentation.f_IsEmpty())
					io_Output.f_Append(Indentation);
				else if (!io_Output.f_IsEmpty() && !fg_IsRegistryWhitespace(io_Output.f_GetLastChar()) && !io_Output.f_IsInLineComment())
				{
					// Two items shared a line at the top level: without indentation they would run together.
					// The blank they had is kept, so a text written again comes out the same.
					// Its line breaks stay; blanks after the last one are indentation, which is empty here.
					if (LineStart > 0)
						io_Output.f_Append(Slot0.f_Left(LineStart));
					else
						io_Output.f_Append(Slot0.f_IsEmpty() ? _Pieces.m_Space : Slot0);
				}
				else
					io_Output.f_Append(Indentation); // empty, but it replaces blanks left pending
				fg_WriteToken(_Node.f_GetKey(), io_Output, _Node.f_IsKeyQuoted());

				CMStr const &Value = _Node.f_GetValue();
				if (!Value.f_IsEmpty() || !bChildren || _Node.f_IsValueQuoted())
				{
					CMStr const &Slot1 = _Node.f_GetSlot(ERegistrySlot_KeyValue);
					if (!Slot1.f_IsEmpty())
						io_Output.f_Append(Slot1);
					else if (!_Node.f_HasSlot(ERegistrySlot_KeyValue) || !(bChildren || !Value.f_IsEmpty()))
						io_Output.f_Append(_Pieces.m_Space);
					fg_WriteToken(Value, io_Output, _Node.f_IsValueQuoted());
				}
				bool bBlock = bChildren;
				for (int iSlot = ERegistrySlot_BeforeOpen; iSlot <= ERegistrySlot_AfterClose && !bBlock; ++iSlot)
					bBlock = fg_HasNonWhitespace(_Node.f_GetSlot(iSlot));

				CMStr const &Slot2 = _Node.f_GetSlot(ERegistrySlot_AfterValue);
				CMStr const &Slot6 = _Node.f_GetSlot(ERegistrySlot_AfterClose);
				if (!bBlock && Slot2.f_IsEmpty() && !Slot6.f_IsEmpty())
				{
					// An empty block that is not written leaves the line end that followed its "}".
					fg_WriteLineEnd(io_Output, Slot6);
					return false;
				}
				fg_WriteSlotOr(io_Output, Slot2, _Node.f_HasSlot(ERegistrySlot_AfterValue), _Pieces.m_CRLF);
				if (!bBlock)
					return false;
				fg_WriteBeforeBrace(io_Output, _Node.f_GetSlot(ERegistrySlot_BeforeOpen), Indentation);
				io_Output.f_Append(_Pieces.m_Open);
				fg_WriteSlotOr(io_Output, _Node.f_GetSlot(ERegistrySlot_AfterOpen), _Node.f_HasSlot(ERegistrySlot_AfterOpen), _Pieces.m_CRLF);
				return true;
			}
		}

		template <typename t_CRegistry>
		void fg_WriteTail(CTextBuilder &io_Output, CPieces &_Pieces, mint _Depth, t_CRegistry const &_Node)
		{
			CMStr const &Indentation = _Pieces.f_Indentation(_Depth);
			if constexpr (!t_CRegistry::mc_bPreserve)
			{
				io_Output.f_Append(Indentation);
				io_Output.f_Append(_Pieces.m_Close);
				io_Output.f_Append(_Pieces.m_CRLF);
			}
			else
			{
				fg_WriteBeforeBrace(io_Output, _Node.f_GetSlot(ERegistrySlot_BeforeClose), Indentation);
				io_Output.f_Append(_Pieces.m_Close);
				fg_WriteSlotOr(io_Output, _Node.f_GetSlot(ERegistrySlot_AfterClose), _Node.f_HasSlot(ERegistrySlot_AfterClose), _Pieces.m_CRLF);
			}
		}
	}

	void fg_WriteRegistryToken(CMStr const &_Token, CMStr &io_Output, bool _bForceQuote, CMStr const &_LinePrefix)
	{
		CTextBuilder Piece;
		fg_WriteTokenTo(_Token, Piece, _bForceQuote, _LinePrefix);
		io_Output += Piece.f_GetStr();
	}

	template <typename t_CKeyKind, typename t_CValue>
	CMStr TCRegistry<t_CKeyKind, t_CValue>::f_GenerateStr() const
	{
		CTextBuilder Output;
		CPieces Pieces;
		// Pre-order with parent links and in-order successors: no recursion however deep the tree.
		TCRegistry const *pNode = f_GetFirstChild();
		mint Depth = 0;
		while (pNode)
		{
			if (fg_WriteHead(Output, Pieces, Depth, *pNode))
			{
				if (TCRegistry const *pFirst = pNode->f_GetFirstChild())
				{
					pNode = pFirst;
					++Depth;
					continue;
				}
				fg_WriteTail(Output, Pieces, Depth, *pNode);
			}
			for (;;)
			{
				if (TCRegistry const *pNext = pNode->f_GetNextSibling())
				{
					pNode = pNext;
					break;
				}
				pNode = pNode->m_pParent;
				--Depth;
				if (pNode == this)
				{
					pNode = nullptr;
					break;
				}
				fg_WriteTail(Output, Pieces, Depth, *pNode);
			}
		}
		return Output.f_GetStr();
	}

	template CMStr CRegistryPreserve::f_GenerateStr() const;
	template CMStr CRegistryMulti::f_GenerateStr() const;
}
