#include "vel/core/exception.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace NVel::NException
{
	namespace
	{
		void *fg_ProcessHeapAlloc(umint _Size) noexcept
		{
			if (_Size > umint(~SIZE_T(0)))
				return nullptr;
			return HeapAlloc(GetProcessHeap(), 0, SIZE_T(_Size));
		}

		void fg_ProcessHeapFree(void *_pBlock) noexcept
		{
			if (_pBlock)
				HeapFree(GetProcessHeap(), 0, _pBlock);
		}

		// Read and replaced as a pair from any thread; a reader may see one old and one new member only
		// for the instant of the switch, and every block carries its own free function anyway.
		void *(*volatile g_fAlloc)(umint) noexcept = fg_ProcessHeapAlloc;
		void (*volatile g_fFree)(void *) noexcept = fg_ProcessHeapFree;

		// Windows before 6 refuses more than 63 frames.
		uint32_t fg_BackTraceFrames() noexcept
		{
			static volatile uint32_t s_Frames = 0;
			uint32_t Frames = s_Frames;
			if (Frames == 0)
			{
				DWORD Version = GetVersion();
				Frames = (LOBYTE(LOWORD(Version)) < 6) ? 63 : uint32_t(mc_BackTraceMaxFrames);
				s_Frames = Frames;
			}
			return Frames;
		}

		mint fg_MeasureText(char const *_pText) noexcept
		{
			return _pText ? mint(strlen(_pText)) : 0;
		}
	}

	CExceptionHeap fg_GetDefaultExceptionHeap() noexcept
	{
		return {fg_ProcessHeapAlloc, fg_ProcessHeapFree};
	}

	CExceptionHeap fg_GetExceptionHeap() noexcept
	{
		return {g_fAlloc, g_fFree};
	}

	void fg_SetExceptionHeap(CExceptionHeap const &_Heap) noexcept
	{
		if (_Heap.m_fAlloc && _Heap.m_fFree)
		{
			g_fAlloc = _Heap.m_fAlloc;
			g_fFree = _Heap.m_fFree;
		}
		else
		{
			g_fAlloc = fg_ProcessHeapAlloc;
			g_fFree = fg_ProcessHeapFree;
		}
	}

	// -------------------------------------------------------------------------------------------
	// CExceptionStr

	struct CExceptionStr::CBlock
	{
		TCAtomic<mint> m_RefCount;
		void (*m_fFree)(void *) noexcept;
		mint m_Length;
		NStr::EStrType m_Type;
		char m_Text[1];
	};

	CExceptionStr::CExceptionStr(char const *_pText, mint _Length, NStr::EStrType _Type) noexcept
	{
		if (!_pText || _Length <= 0)
			return;
		constexpr umint c_Header = offsetof(CBlock, m_Text);
		// A length this large cannot be a real text; refusing it keeps the size from wrapping.
		if (umint(_Length) > ~umint(0) - c_Header - 1)
			return;
		void *(*fAlloc)(umint) noexcept = g_fAlloc;
		void (*fFree)(void *) noexcept = g_fFree;
		void *pMemory = fAlloc(c_Header + umint(_Length) + 1);
		if (!pMemory)
			return;
		CBlock *pBlock = new (pMemory) CBlock;
		pBlock->m_RefCount.f_FetchAdd(1);
		pBlock->m_fFree = fFree;
		pBlock->m_Length = _Length;
		pBlock->m_Type = _Type;
		memcpy(pBlock->m_Text, _pText, size_t(_Length));
		pBlock->m_Text[_Length] = 0;
		m_pBlock = pBlock;
	}

	CExceptionStr::CExceptionStr(CExceptionStr const &_Other) noexcept
		: m_pBlock(_Other.m_pBlock)
	{
		if (m_pBlock)
			m_pBlock->m_RefCount.f_Increment();
	}

	CExceptionStr::CExceptionStr(CExceptionStr &&_Other) noexcept
		: m_pBlock(_Other.m_pBlock)
	{
		_Other.m_pBlock = nullptr;
	}

	CExceptionStr &CExceptionStr::operator=(CExceptionStr const &_Other) noexcept
	{
		if (_Other.m_pBlock)
			_Other.m_pBlock->m_RefCount.f_Increment();
		fp_Release();
		m_pBlock = _Other.m_pBlock;
		return *this;
	}

	CExceptionStr &CExceptionStr::operator=(CExceptionStr &&_Other) noexcept
	{
		if (this != &_Other)
		{
			fp_Release();
			m_pBlock = _Other.m_pBlock;
			_Other.m_pBlock = nullptr;
		}
		return *this;
	}

	CExceptionStr::~CExceptionStr()
	{
		fp_Release();
	}

	void CExceptionStr::fp_Release() noexcept
	{
		CBlock *pBlock = m_pBlock;
		m_pBlock = nullptr;
		if (pBlock && pBlock->m_RefCount.f_Decrement() == 1)
		{
			void (*fFree)(void *) noexcept = pBlock->m_fFree;
			pBlock->~CBlock();
			fFree(pBlock);
		}
	}

	char const *CExceptionStr::f_GetStr() const noexcept
	{
		return m_pBlock ? m_pBlock->m_Text : "";
	}

	mint CExceptionStr::f_GetLen() const noexcept
	{
		return m_pBlock ? m_pBlock->m_Length : 0;
	}

	NStr::EStrType CExceptionStr::f_GetType() const noexcept
	{
		return m_pBlock ? m_pBlock->m_Type : NStr::EStrType_OneUnit;
	}

	bool CExceptionStr::f_IsEmpty() const noexcept
	{
		return !m_pBlock;
	}

	mint CExceptionStr::f_GetRefCount() const noexcept
	{
		return m_pBlock ? m_pBlock->m_RefCount.f_Load() : 0;
	}

	bool CExceptionStr::operator==(char const *_pText) const noexcept
	{
		return strcmp(f_GetStr(), _pText ? _pText : "") == 0;
	}

	// -------------------------------------------------------------------------------------------
	// CExceptionBase

	void CExceptionBase::fp_Init(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction) noexcept
	{
		m_Tag = mc_ExceptionTag;
		m_pClassName = _pClassName ? _pClassName : "CExceptionBase";
		m_pFile = _pFile ? _pFile : "Unknown";
		m_pFunction = _pFunction ? _pFunction : "Unknown";
		m_Line = _Line;
		m_Message[0] = 0;
		m_Encoding = NStr::EStrType_OneUnit;
		m_BackTrace.m_nFrames = 0;
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction) noexcept
	{
		fp_Init(_pClassName, _pFile, _Line, _pFunction);
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, char const *_pMessage) noexcept
	{
		fp_Init(_pClassName, _pFile, _Line, _pFunction);
		// The back trace first, so that its frames begin here and not in the string code.
		fp_CaptureBackTrace();
		fp_StoreMessage(_pMessage, fg_MeasureText(_pMessage), NStr::EStrType_OneUnit);
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, CExceptionStr const &_Message) noexcept
	{
		fp_Init(_pClassName, _pFile, _Line, _pFunction);
		fp_CaptureBackTrace();
		// Held as a string whatever its length; the encoding travels with the string.
		m_MessageStr = _Message;
		m_Encoding = _Message.f_GetType();
	}

	CExceptionBase::CExceptionBase(CExceptionBase const &_Other) noexcept
		: m_Tag(mc_ExceptionTag)
		, m_pClassName(_Other.m_pClassName)
		, m_pFile(_Other.m_pFile)
		, m_pFunction(_Other.m_pFunction)
		, m_Line(_Other.m_Line)
		, m_Encoding(_Other.m_Encoding)
		, m_MessageStr(_Other.m_MessageStr)
	{
		if (m_MessageStr.f_IsEmpty())
			memcpy(m_Message, _Other.m_Message, sizeof(m_Message));
		else
			m_Message[0] = 0;
		m_Message[mc_InlineMessageSize - 1] = 0;
		m_BackTrace.m_nFrames = _Other.m_BackTrace.m_nFrames;
		memcpy(m_BackTrace.m_Frames, _Other.m_BackTrace.m_Frames, sizeof(void *) * size_t(m_BackTrace.m_nFrames));
	}

	CExceptionBase &CExceptionBase::operator=(CExceptionBase const &_Other) noexcept
	{
		if (this == &_Other)
			return *this;
		m_Tag = mc_ExceptionTag;
		m_pClassName = _Other.m_pClassName;
		m_pFile = _Other.m_pFile;
		m_pFunction = _Other.m_pFunction;
		m_Line = _Other.m_Line;
		m_Encoding = _Other.m_Encoding;
		m_MessageStr = _Other.m_MessageStr;
		if (m_MessageStr.f_IsEmpty())
			memcpy(m_Message, _Other.m_Message, sizeof(m_Message));
		else
			m_Message[0] = 0;
		m_BackTrace.m_nFrames = _Other.m_BackTrace.m_nFrames;
		memcpy(m_BackTrace.m_Frames, _Other.m_BackTrace.m_Frames, sizeof(void *) * size_t(m_BackTrace.m_nFrames));
		return *this;
	}

	CExceptionBase::~CExceptionBase() = default;

	void CExceptionBase::fp_CaptureBackTrace() noexcept
	{
		USHORT nFrames = RtlCaptureStackBackTrace(0, fg_BackTraceFrames(), m_BackTrace.m_Frames, nullptr);
		m_BackTrace.m_nFrames = nFrames;
	}

	void CExceptionBase::fp_StoreMessage(char const *_pText, mint _Length, NStr::EStrType _Type) noexcept
	{
		if (!_pText)
			_Length = 0;
		if (_Length < mc_InlineMessageSize)
		{
			// Copied until its NUL or 127 bytes.
			mint i = 0;
			for (; i < _Length && _pText[i]; ++i)
				m_Message[i] = _pText[i];
			m_Message[i] = 0;
			m_Encoding = _Type;
			return;
		}
		m_MessageStr = CExceptionStr(_pText, _Length, _Type);
		m_Encoding = _Type;
		if (!m_MessageStr.f_IsEmpty())
		{
			m_Message[0] = 0;
			return;
		}
		// The heap refused: keep what fits inline rather than lose the whole message.
		memcpy(m_Message, _pText, mc_InlineMessageSize - 1);
		m_Message[mc_InlineMessageSize - 1] = 0;
	}

	void CExceptionBase::fp_SetMessage(char const *_pText, NStr::EStrType _Type) noexcept
	{
		fp_SetMessage(_pText, fg_MeasureText(_pText), _Type);
	}

	void CExceptionBase::fp_SetMessage(char const *_pText, mint _Length, NStr::EStrType _Type) noexcept
	{
		fp_CaptureBackTrace();
		m_MessageStr = CExceptionStr();
		fp_StoreMessage(_pText, _Length, _Type);
	}

	CExceptionStr CExceptionBase::f_GetErrorStr() const noexcept
	{
		if (!m_MessageStr.f_IsEmpty())
			return m_MessageStr;
		return CExceptionStr(m_Message, mint(strlen(m_Message)), m_Encoding);
	}

	char const *CExceptionBase::f_GetMessage() const noexcept
	{
		return m_MessageStr.f_IsEmpty() ? m_Message : m_MessageStr.f_GetStr();
	}

	NStr::EStrType CExceptionBase::f_GetMessageType() const noexcept
	{
		return m_MessageStr.f_IsEmpty() ? m_Encoding : m_MessageStr.f_GetType();
	}

	bool CExceptionBase::f_IsMessageInline() const noexcept
	{
		return m_MessageStr.f_IsEmpty();
	}

	CExceptionStr const &CExceptionBase::f_GetMessageStr() const noexcept
	{
		return m_MessageStr;
	}

	bool CExceptionBase::f_CheckInvariants() const noexcept
	{
		if (m_Tag != mc_ExceptionTag || !m_pClassName || !m_pFile || !m_pFunction)
			return false;
		if (memchr(m_Message, 0, sizeof(m_Message)) == nullptr)
			return false;
		if (!m_MessageStr.f_IsEmpty() && m_Message[0] != 0)
			return false;
		if (m_Encoding > NStr::EStrType_Raw)
			return false;
		return m_BackTrace.m_nFrames <= umint(mc_BackTraceMaxFrames);
	}
}

namespace NVel::NPrivate
{
	namespace
	{
		// Bounded writer: never passes the buffer, always leaves it terminated.
		struct CTextOut
		{
			char *m_pBuffer;
			mint m_Size;
			mint m_Pos = 0;

			void f_Add(char _Char) noexcept
			{
				if (m_Pos + 1 < m_Size)
					m_pBuffer[m_Pos++] = _Char;
			}

			void f_Add(char const *_pText, mint _Length) noexcept
			{
				for (mint i = 0; i < _Length; ++i)
					f_Add(_pText[i]);
			}

			void f_Terminate() noexcept
			{
				if (m_Size > 0)
					m_pBuffer[m_Pos < m_Size ? m_Pos : m_Size - 1] = 0;
			}
		};

		// "{anonymous}" counts as a name part.
		bool fg_IsIdentChar(char _Char) noexcept
		{
			return (_Char >= 'a' && _Char <= 'z') || (_Char >= 'A' && _Char <= 'Z') || (_Char >= '0' && _Char <= '9') || _Char == '_' || _Char == ':'
				|| _Char == '{' || _Char == '}';
		}

		// g++'s spellings of the built-in integer types, in the usual order of their words.
		struct CBuiltinSpelling
		{
			char const *m_pGnu;
			char const *m_pText;
		};

		constexpr CBuiltinSpelling c_BuiltinSpellings[] = {
			{"long long unsigned int", "unsigned long long"},
			{"long long int", "long long"},
			{"long unsigned int", "unsigned long"},
			{"long int", "long"},
			{"short unsigned int", "unsigned short"},
			{"short int", "short"},
		};

		// Words that never name a class: they get no "class " in front.
		bool fg_IsBuiltinWord(char const *_pWord, mint _Length) noexcept
		{
			static char const *const c_Words[] = {
				"const", "volatile", "unsigned", "signed", "int", "char", "short", "long", "bool", "float", "double", "void",
				"wchar_t", "char8_t", "char16_t", "char32_t", "__int128", "decltype", "true", "false", "std::nullptr_t"};
			for (char const *pWord : c_Words)
			{
				if (mint(strlen(pWord)) == _Length && memcmp(pWord, _pWord, size_t(_Length)) == 0)
					return true;
			}
			return false;
		}

		// g++ names a type "N::C<N::D, 5>"; the texts of this system read "class N::C<class N::D,5>".
		void fg_ConvertGnuTypeName(char const *_pText, mint _Length, CTextOut &o_Out) noexcept
		{
			bool bTypeStart = true;
			mint i = 0;
			while (i < _Length)
			{
				char Char = _pText[i];
				if (Char == ' ')
				{
					// "a, b" -> "a,b"; other blanks (as in "unsigned int") are kept.
					if (o_Out.m_Pos > 0 && o_Out.m_pBuffer[o_Out.m_Pos - 1] == ',')
					{
						++i;
						continue;
					}
					o_Out.f_Add(Char);
					++i;
					continue;
				}
				if (Char == '<' || Char == ',')
				{
					o_Out.f_Add(Char);
					bTypeStart = true;
					++i;
					continue;
				}
				bool bSpelled = false;
				for (CBuiltinSpelling const &Spelling : c_BuiltinSpellings)
				{
					mint GnuLength = mint(strlen(Spelling.m_pGnu));
					if (i + GnuLength <= _Length && memcmp(_pText + i, Spelling.m_pGnu, size_t(GnuLength)) == 0
						&& (i + GnuLength == _Length || !fg_IsIdentChar(_pText[i + GnuLength])))
					{
						o_Out.f_Add(Spelling.m_pText, mint(strlen(Spelling.m_pText)));
						i += GnuLength;
						bTypeStart = false;
						bSpelled = true;
						break;
					}
				}
				if (bSpelled)
					continue;
				if (fg_IsIdentChar(Char) && !(Char >= '0' && Char <= '9'))
				{
					mint Start = i;
					while (i < _Length && fg_IsIdentChar(_pText[i]))
						++i;
					if (bTypeStart && !fg_IsBuiltinWord(_pText + Start, i - Start))
						o_Out.f_Add("class ", 6);
					o_Out.f_Add(_pText + Start, i - Start);
					bTypeStart = false;
					continue;
				}
				o_Out.f_Add(Char);
				bTypeStart = false;
				++i;
			}
		}

		// The cut over a signature of the form "... fg_GetTypeName<TYPE>(void)": after the first '<',
		// up to the '>' that closes it.
		void fg_CutBetweenAngles(char const *_pSignature, CTextOut &o_Out) noexcept
		{
			char const *pStart = strchr(_pSignature, '<');
			if (!pStart)
				return;
			++pStart;
			mint Depth = 0;
			for (char const *pChar = pStart; *pChar; ++pChar)
			{
				if (*pChar == '<')
					++Depth;
				else if (*pChar == '>')
				{
					if (Depth == 0)
						return;
					--Depth;
				}
				o_Out.f_Add(*pChar);
			}
		}
	}

	void fg_CutTypeName(char const *_pSignature, char *o_pBuffer, mint _BufferSize) noexcept
	{
		if (!o_pBuffer || _BufferSize <= 0)
			return;
		CTextOut Out{o_pBuffer, _BufferSize};
		// g++: "const char* NVel::fg_GetTypeName() [with t_CType = TYPE]"
		char const *pWith = _pSignature ? strstr(_pSignature, "[with ") : nullptr;
		char const *pEquals = pWith ? strstr(pWith, " = ") : nullptr;
		if (pEquals)
		{
			char const *pType = pEquals + 3;
			mint Depth = 0;
			mint Length = 0;
			for (; pType[Length]; ++Length)
			{
				char Char = pType[Length];
				if (Char == '<' || Char == '(' || Char == '[')
					++Depth;
				else if (Char == '>' || Char == ')')
					--Depth;
				else if (Char == ']')
				{
					if (Depth == 0)
						break;
					--Depth;
				}
				else if (Char == ';' && Depth == 0)
					break;
			}
			fg_ConvertGnuTypeName(pType, Length, Out);
		}
		else if (_pSignature)
			fg_CutBetweenAngles(_pSignature, Out);
		Out.f_Terminate();
	}
}
