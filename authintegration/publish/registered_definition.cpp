#include "authintegration/publish/registered_definition.h"

namespace NAuthIntegration
{
	void CDefinitionDigest::f_Add(wchar_t const *_pText, size_t _Length)
	{
		// The units' bytes as they lie in memory: only ever compared with a digest made the same way.
		m_Hash.f_Update(_pText, NVel::mint(_Length * sizeof(wchar_t)));
		m_Length += _Length;
	}

	void CRegisteredDefinition::f_Set(CDefinitionDigest const &_Digest)
	{
		m_Digest = _Digest.m_Hash.f_Final();
		m_Length = _Digest.m_Length;
		m_bSet = true;
	}

	void CRegisteredDefinition::f_Set(std::wstring const &_Text)
	{
		CDefinitionDigest Digest;
		Digest.f_Add(_Text);
		f_Set(Digest);
	}

	bool CRegisteredDefinition::f_Matches(CDefinitionDigest const &_Digest) const
	{
		if (!m_bSet)
			return _Digest.m_Length == 0;
		return m_Length == _Digest.m_Length && m_Digest == _Digest.m_Hash.f_Final();
	}

	bool CRegisteredDefinition::f_Matches(std::wstring const &_Text) const
	{
		CDefinitionDigest Digest;
		Digest.f_Add(_Text);
		return f_Matches(Digest);
	}
}
