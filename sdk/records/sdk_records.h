#pragma once

// The typed SDK records that callers use, the SDK's flat form of each (the layout the library reads
// and writes: 64-bit, natural alignment), and the reference holder for SDK objects.
//
// Flat forms: a text is a wide zero-terminated pointer, a flag a 32-bit value, a list a 32-bit count
// then a pointer, bytes a 32-bit length then a pointer, an SDK object a pointer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KVXSdk
{
	class KVXSdkSession;

	// Keeps one SDK object alive while records refer to it. Created with count 1 (and an
	// ObjectAddRef on the library's side); the last release calls ObjectFree. The count is atomic.
	class KVXSdkObjectRef
	{
	public:
		static KVXSdkObjectRef *fs_Create(KVXSdkSession *_pSession, void *_hSession, void *_pObject);

		void f_AddRef();
		void f_Release();
		void *f_Object() const
		{
			return m_pObject;
		}

	private:
		KVXSdkObjectRef() = default;

		std::atomic<int32_t> m_RefCount{1};
		void *m_pObject = nullptr;
		KVXSdkSession *m_pSession = nullptr;
		void *m_hSession = nullptr;
	};

	// A record's hold on a KVXSdkObjectRef. Moving passes the holder on; copying adds one to the
	// holder's count (no SDK call), so each holder is released exactly once by its last record.
	// Records must not outlive the session that made them.
	class KVXSdkObjectRefPtr
	{
	public:
		KVXSdkObjectRefPtr() = default;
		explicit KVXSdkObjectRefPtr(KVXSdkObjectRef *_pRef) : m_pRef(_pRef) {}
		KVXSdkObjectRefPtr(KVXSdkObjectRefPtr const &_Other) : m_pRef(_Other.m_pRef)
		{
			if (m_pRef)
				m_pRef->f_AddRef();
		}
		KVXSdkObjectRefPtr(KVXSdkObjectRefPtr &&_Other) noexcept : m_pRef(_Other.m_pRef)
		{
			_Other.m_pRef = nullptr;
		}
		KVXSdkObjectRefPtr &operator=(KVXSdkObjectRefPtr _Other) noexcept
		{
			std::swap(m_pRef, _Other.m_pRef);
			return *this;
		}
		~KVXSdkObjectRefPtr()
		{
			if (m_pRef)
				m_pRef->f_Release();
		}

		KVXSdkObjectRef *f_Get() const
		{
			return m_pRef;
		}
		void *f_Object() const
		{
			return m_pRef ? m_pRef->f_Object() : nullptr;
		}

	private:
		KVXSdkObjectRef *m_pRef = nullptr;
	};

	struct KVXResourceProperties
	{
		std::wstring m_Name;
		std::wstring m_Text2;
		std::wstring m_Text3;
		std::wstring m_EmailAddress;
		int32_t m_AccountFlags = 0; // bit 0: login enabled
		int32_t m_ResourceType = 1; // 1 normal, 2 ghost, 4 QA account
		int32_t m_SecondFlags = 1; // bit 0: converted ghost; value 8: no server password login
		int32_t m_GuestMarker = -1; // -1 regular, 0 or more guest
		std::wstring m_Text5;
		std::vector<int32_t> m_Groups;
	};

	struct KVXResourceGroupProperties
	{
		std::wstring m_Name;
		std::wstring m_Text2;
		int32_t m_Value = 0;
	};

	struct KVXCustomSettingsValue
	{
		bool m_bFlag1 = false;
		bool m_bFlag2 = false;
		std::wstring m_Value;
	};

	struct KVXCommunicationChannelPacket
	{
		std::vector<uint8_t> m_Data;
		int32_t m_Value = 1;
	};

	struct KVXCertificateData
	{
		std::vector<uint8_t> m_Data;
	};

	struct KVXCertificateSettings
	{
		// 4 use a specific peer certificate, 8 use the OS store without a CA, 0x10 verify host names.
		int32_t m_Flags = 0;
		KVXCertificateData m_PublicCertificate;
		KVXCertificateData m_PrivateKey;
		KVXCertificateData m_RevocationList;
		KVXCertificateData m_CACertificate;
		std::wstring m_CAStoreLocation;
		std::wstring m_RevocationListPath;
		int32_t m_VerificationDepth = 0;
	};

	struct KVXVersionControlMetaDataEntry
	{
		int32_t m_Value = 0;
		std::wstring m_Text1;
		std::wstring m_Text2;
	};

	struct KVXVersionControlFileInfo
	{
		int32_t m_Flags = 0; // bit 0: folder
		int64_t m_Values64[4] = {0, 0, 0, 0};
		int32_t m_Value1 = 1;
		int32_t m_Value2 = 0;
		int32_t m_Value3 = 0;
		int64_t m_Value64 = 0;
		std::vector<uint8_t> m_Digest = std::vector<uint8_t>(16, 0);
		std::wstring m_Name;
		std::wstring m_Texts[3];
		int32_t m_Value4 = -1;
		std::vector<KVXVersionControlMetaDataEntry> m_MetaData;
	};

	struct KVXVersionControlFileData
	{
		std::wstring m_Path;
		std::vector<KVXVersionControlMetaDataEntry> m_MetaData;
	};

	struct KVXVersionControlFileToAdd
	{
		KVXVersionControlFileData m_File;
		std::wstring m_Text2;
		std::vector<uint8_t> m_Content;
	};

	struct KVXVersionControlAddFilesRequest
	{
		std::vector<KVXVersionControlFileToAdd> m_Files;
		std::wstring m_Comment;
		int32_t m_Value = 0;
		std::vector<uint8_t> m_Bytes;
	};

	struct KVXVersionControlDeleteFilesRequest
	{
		std::vector<KVXVersionControlFileData> m_Files;
		std::wstring m_Comment;
		bool m_bFlag1 = false;
		bool m_bFlag2 = false;
	};

	struct KVXVersionControlFileResult
	{
		std::wstring m_Path;
		int64_t m_Value64 = 0;
		int32_t m_ErrorCode = 0; // text from VersionControlErrorToStr
		KVXSdkObjectRefPtr m_Object;
	};

	struct KVXVersionControlAddFilesResult
	{
		std::vector<KVXVersionControlFileResult> m_Failed;
		std::vector<KVXVersionControlFileResult> m_Results2;
		std::vector<KVXVersionControlFileResult> m_Results3;
		std::vector<uint8_t> m_Bytes;
	};

	struct KVXVersionControlDeleteFilesResult
	{
		std::vector<KVXVersionControlFileResult> m_Failed;
		std::vector<KVXVersionControlFileResult> m_Results2;
	};

	// The record of a version-control notification and of its reply.
	struct KVXVersionControlChangedData
	{
		int32_t m_Value1 = 0;
		int32_t m_Value2 = 0;
		int32_t m_Value3 = 0;
		std::wstring m_Texts[4];
		std::vector<KVXVersionControlMetaDataEntry> m_MetaData;
	};
}

namespace KVXSdk::NFlat
{
	struct KVXResourceProperties
	{
		wchar_t const *m_pName;
		wchar_t const *m_pText2;
		wchar_t const *m_pText3;
		wchar_t const *m_pEmailAddress;
		int32_t m_AccountFlags;
		int32_t m_ResourceType;
		int32_t m_SecondFlags;
		int32_t m_GuestMarker;
		wchar_t const *m_pText5;
		int32_t m_nGroups;
		int32_t const *m_pGroups;
	};

	struct KVXResourceGroupProperties
	{
		wchar_t const *m_pName;
		wchar_t const *m_pText2;
		int32_t m_Value;
	};

	struct KVXCustomSettingsValue
	{
		int32_t m_Flag1;
		int32_t m_Flag2;
		wchar_t const *m_pValue;
	};

	struct KVXCommunicationChannelPacket
	{
		uint32_t m_nData;
		uint8_t const *m_pData;
		int32_t m_Value;
	};

	struct KVXCertificateData
	{
		uint32_t m_nData;
		uint8_t const *m_pData;
	};

	struct KVXCertificateSettings
	{
		int32_t m_Flags;
		KVXCertificateData m_PublicCertificate;
		KVXCertificateData m_PrivateKey;
		KVXCertificateData m_RevocationList;
		KVXCertificateData m_CACertificate;
		wchar_t const *m_pCAStoreLocation;
		wchar_t const *m_pRevocationListPath;
		int32_t m_VerificationDepth;
	};

	struct KVXVersionControlMetaDataEntry
	{
		int32_t m_Value;
		wchar_t const *m_pText1;
		wchar_t const *m_pText2;
	};

	struct KVXVersionControlFileInfo
	{
		int32_t m_Flags;
		int64_t m_Values64[4];
		int32_t m_Value1;
		int32_t m_Value2;
		int32_t m_Value3;
		int64_t m_Value64;
		uint8_t m_Digest[16];
		wchar_t const *m_pName;
		wchar_t const *m_pTexts[3];
		int32_t m_Value4;
		int32_t m_nMetaData;
		KVXVersionControlMetaDataEntry const *m_pMetaData;
	};
	static_assert(sizeof(KVXVersionControlFileInfo) == 128);
	static_assert(offsetof(KVXVersionControlFileInfo, m_Values64) == 8);
	static_assert(offsetof(KVXVersionControlFileInfo, m_Value1) == 40);
	static_assert(offsetof(KVXVersionControlFileInfo, m_Value64) == 56);
	static_assert(offsetof(KVXVersionControlFileInfo, m_Digest) == 64);
	static_assert(offsetof(KVXVersionControlFileInfo, m_pName) == 80);
	static_assert(offsetof(KVXVersionControlFileInfo, m_Value4) == 112);
	static_assert(offsetof(KVXVersionControlFileInfo, m_nMetaData) == 116);
	static_assert(offsetof(KVXVersionControlFileInfo, m_pMetaData) == 120);

	struct KVXVersionControlFileData
	{
		wchar_t const *m_pPath;
		int32_t m_nMetaData;
		KVXVersionControlMetaDataEntry const *m_pMetaData;
	};

	struct KVXVersionControlFileToAdd
	{
		KVXVersionControlFileData m_File;
		wchar_t const *m_pText2;
		uint32_t m_nContent;
		uint8_t const *m_pContent;
	};

	struct KVXVersionControlAddFilesRequest
	{
		int32_t m_nFiles;
		KVXVersionControlFileToAdd const *m_pFiles;
		wchar_t const *m_pComment;
		int32_t m_Value;
		uint32_t m_nBytes;
		uint8_t const *m_pBytes;
	};

	struct KVXVersionControlDeleteFilesRequest
	{
		int32_t m_nFiles;
		KVXVersionControlFileData const *m_pFiles;
		wchar_t const *m_pComment;
		int32_t m_Flag1;
		int32_t m_Flag2;
	};

	struct KVXVersionControlFileResult
	{
		wchar_t const *m_pPath;
		int64_t m_Value64;
		int32_t m_ErrorCode;
		void *m_pObject;
	};
	static_assert(sizeof(KVXVersionControlFileResult) == 32);

	struct KVXVersionControlAddFilesResult
	{
		int32_t m_nFailed;
		KVXVersionControlFileResult const *m_pFailed;
		int32_t m_nResults2;
		KVXVersionControlFileResult const *m_pResults2;
		int32_t m_nResults3;
		KVXVersionControlFileResult const *m_pResults3;
		uint32_t m_nBytes;
		uint8_t const *m_pBytes;
	};

	struct KVXVersionControlDeleteFilesResult
	{
		int32_t m_nFailed;
		KVXVersionControlFileResult const *m_pFailed;
		int32_t m_nResults2;
		KVXVersionControlFileResult const *m_pResults2;
	};

	struct KVXVersionControlChangedData
	{
		int32_t m_Value1;
		int32_t m_Value2;
		int32_t m_Value3;
		wchar_t const *m_pTexts[4];
		int32_t m_nMetaData;
		KVXVersionControlMetaDataEntry const *m_pMetaData;
	};

	// Output objects of the typed calls.
	struct KVXIdList
	{
		int32_t m_nIds;
		int32_t const *m_pIds;
	};

	struct KVXTextObject
	{
		wchar_t const *m_pText;
	};

	struct KVXFileInfoList
	{
		int32_t m_nFiles;
		KVXVersionControlFileInfo const *m_pFiles;
	};
}
