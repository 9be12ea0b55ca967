#include "vel/core/memory/exception.h"

#include <new>

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/str/str.h"

namespace NVel::NException
{
	namespace
	{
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

		// A one-word block of the allocator's heap holding one reference to the string; null when the
		// heap refuses (the record then goes without that part).
		template <typename t_CAllocator, typename t_CStr, typename t_FBuild>
		t_CStr *fg_NewMessage(t_FBuild &&_fBuild) noexcept
		{
			void *pBlock = nullptr;
			try
			{
				umint Size = sizeof(t_CStr);
				pBlock = t_CAllocator::f_Alloc(Size);
				if (!pBlock)
					return nullptr;
				return _fBuild(pBlock);
			}
			catch (...)
			{
				t_CAllocator::f_Free(pBlock);
				return nullptr;
			}
		}

		template <typename t_CAllocator, typename t_CStr>
		t_CStr *fg_ShareMessage(t_CStr const &_Message) noexcept
		{
			return fg_NewMessage<t_CAllocator, t_CStr>(
				[&](void *_pBlock)
				{
					return new (_pBlock) t_CStr(_Message);
				});
		}

		template <typename t_CAllocator, typename t_CStr>
		void fg_DeleteMessage(t_CStr *&io_pMessage) noexcept
		{
			t_CStr *pMessage = io_pMessage;
			io_pMessage = nullptr;
			if (!pMessage)
				return;
			pMessage->~t_CStr();
			t_CAllocator::f_Free(pMessage);
		}
	}

	void CExceptionBase::fp_Init(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction) noexcept
	{
		m_Tag = mc_ExceptionTag;
		m_pClassName = _pClassName ? _pClassName : "CExceptionBase";
		m_pFile = _pFile ? _pFile : "Unknown";
		m_pFunction = _pFunction ? _pFunction : "Unknown";
		m_Line = _Line;
		m_Message[0] = 0;
		m_Encoding = NStr::EStrType_OneUnit;
		m_pTrackedMessage = nullptr;
		m_pNonTrackedMessage = nullptr;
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
		mint Length = fg_MeasureText(_pMessage);
		if (Length >= mc_InlineMessageSize)
		{
			m_pTrackedMessage = fg_NewMessage<NMem::CAllocator_Heap, CTrackedMessage>(
				[&](void *_pBlock)
				{
					return new (_pBlock) CTrackedMessage(_pMessage);
				});
			if (m_pTrackedMessage)
				return;
		}
		// Inline, or the heap refused: keep what fits rather than lose the whole message.
		fp_StoreInline(_pMessage, Length, NStr::EStrType_OneUnit);
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, CTrackedMessage const &_Message) noexcept
	{
		fp_Init(_pClassName, _pFile, _Line, _pFunction);
		fp_CaptureBackTrace();
		// Held as a string whatever its length; the encoding travels with the string.
		m_pTrackedMessage = fg_ShareMessage<NMem::CAllocator_Heap>(_Message);
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, int32_t _Line, char const *_pFunction, CNonTrackedMessage const &_Message) noexcept
	{
		fp_Init(_pClassName, _pFile, _Line, _pFunction);
		fp_CaptureBackTrace();
		m_pNonTrackedMessage = fg_ShareMessage<NMem::CAllocator_NonTrackedHeap>(_Message);
	}

	CExceptionBase::CExceptionBase(CExceptionBase const &_Other) noexcept
		: m_Tag(mc_ExceptionTag)
		, m_pClassName(_Other.m_pClassName)
		, m_pFile(_Other.m_pFile)
		, m_pFunction(_Other.m_pFunction)
		, m_Line(_Other.m_Line)
		, m_Encoding(_Other.m_Encoding)
		, m_pTrackedMessage(nullptr)
		, m_pNonTrackedMessage(nullptr)
	{
		fp_CopyMessage(_Other);
		m_BackTrace.m_nFrames = _Other.m_BackTrace.m_nFrames;
		memcpy(m_BackTrace.m_Frames, _Other.m_BackTrace.m_Frames, sizeof(void *) * size_t(m_BackTrace.m_nFrames));
	}

	CExceptionBase &CExceptionBase::operator=(CExceptionBase const &_Other) noexcept
	{
		if (this == &_Other)
			return *this;
		fp_ReleaseMessages();
		m_Tag = mc_ExceptionTag;
		m_pClassName = _Other.m_pClassName;
		m_pFile = _Other.m_pFile;
		m_pFunction = _Other.m_pFunction;
		m_Line = _Other.m_Line;
		m_Encoding = _Other.m_Encoding;
		fp_CopyMessage(_Other);
		m_BackTrace.m_nFrames = _Other.m_BackTrace.m_nFrames;
		memcpy(m_BackTrace.m_Frames, _Other.m_BackTrace.m_Frames, sizeof(void *) * size_t(m_BackTrace.m_nFrames));
		return *this;
	}

	CExceptionBase::~CExceptionBase()
	{
		fp_ReleaseMessages();
	}

	void CExceptionBase::fp_ReleaseMessages() noexcept
	{
		fg_DeleteMessage<NMem::CAllocator_NonTrackedHeap>(m_pNonTrackedMessage);
		fg_DeleteMessage<NMem::CAllocator_Heap>(m_pTrackedMessage);
	}

	// Each string goes into a new block of its own family; the inline text is copied otherwise.
	void CExceptionBase::fp_CopyMessage(CExceptionBase const &_Other) noexcept
	{
		m_Message[0] = 0;
		if (_Other.m_pTrackedMessage)
		{
			m_pTrackedMessage = fg_ShareMessage<NMem::CAllocator_Heap>(*_Other.m_pTrackedMessage);
			if (m_pTrackedMessage)
				return;
		}
		else if (_Other.m_pNonTrackedMessage)
		{
			m_pNonTrackedMessage = fg_ShareMessage<NMem::CAllocator_NonTrackedHeap>(*_Other.m_pNonTrackedMessage);
			if (m_pNonTrackedMessage)
				return;
		}
		else
		{
			memcpy(m_Message, _Other.m_Message, sizeof(m_Message));
			m_Message[mc_InlineMessageSize - 1] = 0;
			return;
		}
		// The heap refused the holder block: keep what fits of the message.
		char const *pText = _Other.f_GetMessage();
		fp_StoreInline(pText, fg_MeasureText(pText), _Other.f_GetMessageType());
	}

	void CExceptionBase::fp_CaptureBackTrace() noexcept
	{
		USHORT nFrames = RtlCaptureStackBackTrace(0, fg_BackTraceFrames(), m_BackTrace.m_Frames, nullptr);
		m_BackTrace.m_nFrames = nFrames;
	}

	void CExceptionBase::fp_StoreInline(char const *_pText, mint _Length, NStr::EStrType _Type) noexcept
	{
		if (!_pText)
			_Length = 0;
		// Copied until its NUL or 127 bytes.
		mint i = 0;
		for (; i < _Length && i < mc_InlineMessageSize - 1 && _pText[i]; ++i)
			m_Message[i] = _pText[i];
		m_Message[i] = 0;
		m_Encoding = _Type;
	}

	void CExceptionBase::fp_SetMessage(char const *_pText, NStr::EStrType _Type) noexcept
	{
		fp_SetMessage(_pText, fg_MeasureText(_pText), _Type);
	}

	void CExceptionBase::fp_SetMessage(char const *_pText, mint _Length, NStr::EStrType _Type) noexcept
	{
		fp_CaptureBackTrace();
		if (!_pText)
			_Length = 0;
		if (_Length >= mc_InlineMessageSize)
		{
			fg_DeleteMessage<NMem::CAllocator_NonTrackedHeap>(m_pNonTrackedMessage);
			m_pNonTrackedMessage = fg_NewMessage<NMem::CAllocator_NonTrackedHeap, CNonTrackedMessage>(
				[&](void *_pBlock)
				{
					return new (_pBlock) CNonTrackedMessage(CNonTrackedMessage::fs_FromText(_pText, _Type));
				});
			if (m_pNonTrackedMessage)
			{
				m_Message[0] = 0;
				return;
			}
		}
		fp_StoreInline(_pText, _Length, _Type);
	}

	CTrackedMessage CExceptionBase::f_GetErrorStr() const
	{
		if (m_pTrackedMessage)
			return *m_pTrackedMessage;
		if (m_pNonTrackedMessage)
			return CTrackedMessage(*m_pNonTrackedMessage);
		return CTrackedMessage::fs_FromText(m_Message, m_Encoding);
	}

	char const *CExceptionBase::f_GetMessage() const noexcept
	{
		if (m_pTrackedMessage)
			return m_pTrackedMessage->f_GetStr();
		if (m_pNonTrackedMessage)
			return m_pNonTrackedMessage->f_GetStr();
		return m_Message;
	}

	NStr::EStrType CExceptionBase::f_GetMessageType() const noexcept
	{
		if (m_pTrackedMessage)
			return m_pTrackedMessage->f_GetType();
		if (m_pNonTrackedMessage)
			return m_pNonTrackedMessage->f_GetType();
		return m_Encoding;
	}

	bool CExceptionBase::f_IsMessageInline() const noexcept
	{
		return !m_pTrackedMessage && !m_pNonTrackedMessage;
	}

	bool CExceptionBase::f_CheckInvariants() const noexcept
	{
		if (m_Tag != mc_ExceptionTag || !m_pClassName || !m_pFile || !m_pFunction)
			return false;
		if (memchr(m_Message, 0, sizeof(m_Message)) == nullptr)
			return false;
		if (m_pTrackedMessage && m_pNonTrackedMessage)
			return false;
		if (!f_IsMessageInline() && m_Message[0] != 0)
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
