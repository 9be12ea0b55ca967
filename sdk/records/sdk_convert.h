/*
 * Carries values across the SDK boundary in both directions, in layers. A record's TCCppConvert
 * specialisation goes through its fields and leaves texts, lists and bytes to the helpers above
 * it; the list helpers call back into TCCppConvert for elements that are records, so nested
 * records are converted by recursion. One context is passed through all levels. For an argument,
 * the caller makes the context, fills the flat record and must finish using it before the context
 * goes. In the other direction no temporaries are made, and the context only supplies the session
 * for object references.
 */
#pragma once

// Conversions between the typed records and the SDK's flat form.
//
// Every operation makes one CCppConvertContext. Converting an argument to the flat form appends
// temporaries (CLocalData) that own the buffers the flat form points into; they live until the
// context goes, on success or by an exception, and are destroyed in the order they were made.
// Converting from the flat form copies everything: texts (a null pointer gives ""), flags to bool,
// lists and bytes element by element (a count of 0 or less gives an empty vector whatever the
// pointer), SDK objects into references.

#include "sdk/records/sdk_records.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace KVXSdk::NInternal
{
	// Owns the buffers behind the flat records of one operation. It must therefore outlive the SDK
	// call that reads them, and it cannot be copied.
	class CCppConvertContext
	{
	public:
		// Common base that lets one vector hold values of different types. The destructor has to
		// be virtual because the values are deleted through this base.
		class CLocalData
		{
		public:
			virtual ~CLocalData() = default;
		};

		template <typename t_CData>
		class TCLocalData : public CLocalData
		{
		public:
			explicit TCLocalData(t_CData _Data) : m_Data(std::move(_Data)) {}
			t_CData m_Data;
		};

		CCppConvertContext(KVXSdkSession *_pSession, void *_hSession) : m_pSession(_pSession), m_hSession(_hSession) {}
		CCppConvertContext(CCppConvertContext const &) = delete;
		CCppConvertContext &operator=(CCppConvertContext const &) = delete;
		// The loop releases the temporaries from first to last explicitly, because the standard
		// does not fix the order in which a vector destroys its elements.
		~CCppConvertContext()
		{
			for (auto &pLocal : m_Temporaries)
				pLocal.reset();
		}

		// Keeps a value alive until the context goes; returns the kept copy.
		template <typename t_CData>
		t_CData &f_Keep(t_CData _Data)
		{
			// The value gets its own heap block, so its address stays the same while later calls
			// make m_Temporaries grow. This matters even for short strings, whose characters may
			// lie inside the std::wstring object itself.
			auto pLocal = std::make_unique<TCLocalData<t_CData>>(std::move(_Data));
			// The reference is taken before the move, which leaves pLocal null. If push_back
			// throws, the value is freed and nothing stays half registered.
			t_CData &Kept = pLocal->m_Data;
			m_Temporaries.push_back(std::move(pLocal));
			return Kept;
		}

		// Copies the text, so the pointer does not depend on the caller's string. It is never
		// null: an empty text gives a pointer to a lone terminator and still takes one temporary.
		wchar_t const *f_Text(std::wstring const &_Text)
		{
			return f_Keep(_Text).c_str();
		}

		size_t f_TemporaryCount() const
		{
			return m_Temporaries.size();
		}

		// Both are passed to KVXSdkObjectRef::fs_Create for objects found in flat records.
		KVXSdkSession *m_pSession;
		void *m_hSession;

	private:
		// Grows only at the end, so a nested value's buffers stand before the array that points to
		// them.
		std::vector<std::unique_ptr<CLocalData>> m_Temporaries;
	};

	// Specialised per record type: fs_FromSdk (flat to typed) and, for argument records, fs_ToSdk.
	template <typename t_CTyped>
	struct TCCppConvert
	{
	};

	// The type of the output picks the overload, so the same flat int32_t becomes a bool here and
	// stays a number in the next one. A flat 2 is read as true and would go back to the SDK as 1.
	inline void fg_ScalarFromSdk(CCppConvertContext &, bool &o_Value, int32_t _Flat)
	{
		o_Value = _Flat != 0;
	}
	inline void fg_ScalarFromSdk(CCppConvertContext &, int32_t &o_Value, int32_t _Flat)
	{
		o_Value = _Flat;
	}
	inline void fg_ScalarFromSdk(CCppConvertContext &, int64_t &o_Value, int64_t _Flat)
	{
		o_Value = _Flat;
	}
	inline void fg_ScalarFromSdk(CCppConvertContext &, uint16_t &o_Value, uint16_t _Flat)
	{
		o_Value = _Flat;
	}
	// Reads up to the terminator. Building a std::wstring from null is undefined, hence the test;
	// afterwards a missing text and an empty one look the same.
	inline void fg_ScalarFromSdk(CCppConvertContext &, std::wstring &o_Value, wchar_t const *_pFlat)
	{
		o_Value = _pFlat ? _pFlat : L"";
	}
	// A null object becomes an empty reference, and fs_Create is not called for it.
	inline void fg_ScalarFromSdk(CCppConvertContext &_Context, KVXSdkObjectRefPtr &o_Value, void *_pFlat)
	{
		o_Value = _pFlat ? KVXSdkObjectRefPtr(KVXSdkObjectRef::fs_Create(_Context.m_pSession, _Context.m_hSession, _pFlat)) : KVXSdkObjectRefPtr();
	}

	// Converts one list element, whether it is a record or a plain value.
	template <typename t_CTyped, typename t_CFlat>
	void fg_ElementFromSdk(CCppConvertContext &_Context, t_CTyped &o_Value, t_CFlat const &_Flat)
	{
		// The primary TCCppConvert is empty, so this test fails for types without an fs_FromSdk
		// and they go to the scalar overloads. A type that has neither is a compile error, not a
		// silent skip.
		if constexpr (requires { TCCppConvert<t_CTyped>::fs_FromSdk(_Context, o_Value, _Flat); })
			TCCppConvert<t_CTyped>::fs_FromSdk(_Context, o_Value, _Flat);
		else
			fg_ScalarFromSdk(_Context, o_Value, _Flat);
	}

	// Replaces the old content of o_List. If an element's conversion throws, the list keeps its
	// full size, with the elements from that one on not completely filled.
	template <typename t_CTyped, typename t_CFlat>
	void fg_ListFromSdk(CCppConvertContext &_Context, std::vector<t_CTyped> &o_List, int32_t _Count, t_CFlat const *_pFlat)
	{
		o_List.clear();
		// A positive count with a null pointer also gives an empty list. Testing the sign first
		// matters because a negative count cast to size_t would ask for an enormous size.
		if (_Count <= 0 || !_pFlat)
			return;
		o_List.resize(size_t(_Count));
		for (int32_t i = 0; i < _Count; ++i)
			fg_ElementFromSdk(_Context, o_List[size_t(i)], _pFlat[i]);
	}

	inline void fg_BytesFromSdk(std::vector<uint8_t> &o_Bytes, uint32_t _Length, uint8_t const *_pBytes)
	{
		// The length is unsigned, so only the pointer needs a test. With null the range is empty
		// and assign just clears the output.
		if (!_pBytes)
			_Length = 0;
		o_Bytes.assign(_pBytes, _pBytes + _Length);
	}

	// Flat copies of typed values for arguments; the buffers belong to the context.
	template <typename t_CFlat, typename t_CTyped>
	t_CFlat fg_ElementToSdk(CCppConvertContext &_Context, t_CTyped const &_Value)
	{
		// The caller names t_CFlat, as it cannot be deduced from the value. bool counts as
		// arithmetic, so its branch must come before the arithmetic one to be reached.
		if constexpr (std::is_same_v<t_CTyped, std::wstring>)
			return _Context.f_Text(_Value);
		else if constexpr (std::is_same_v<t_CTyped, bool>)
			return _Value ? 1 : 0;
		else if constexpr (std::is_arithmetic_v<t_CTyped>)
			return _Value;
		else
		{
			// The flat record is returned by value; its pointers stay valid because they lead into
			// the context and not into this local. A type without an fs_ToSdk does not compile
			// here.
			t_CFlat Flat{};
			TCCppConvert<t_CTyped>::fs_ToSdk(_Context, _Value, Flat);
			return Flat;
		}
	}

	// Count and pointer of a list; an empty list passes count 0 and a null pointer.
	template <typename t_CFlat, typename t_CTyped>
	void fg_ListToSdk(CCppConvertContext &_Context, std::vector<t_CTyped> const &_List, int32_t &o_Count, t_CFlat const *&o_pFlat)
	{
		// Set before the early return, so both outputs are defined for an empty list too.
		o_Count = 0;
		o_pFlat = nullptr;
		if (_List.empty())
			return;
		// Converting the elements may itself add temporaries. A list of two std::wstring adds
		// three: the two texts, then the array of their pointers.
		std::vector<t_CFlat> Flat;
		Flat.reserve(_List.size());
		for (auto &Value : _List)
			Flat.push_back(fg_ElementToSdk<t_CFlat>(_Context, Value));
		// The pointer is taken from the kept vector, since the local one ends with this function.
		auto &Kept = _Context.f_Keep(std::move(Flat));
		o_Count = int32_t(Kept.size());
		o_pFlat = Kept.data();
	}

	// Copies the bytes into the context, so the caller's vector may change afterwards. As with
	// lists, empty input gives length 0 and a null pointer.
	inline void fg_BytesToSdk(CCppConvertContext &_Context, std::vector<uint8_t> const &_Bytes, uint32_t &o_Length, uint8_t const *&o_pBytes)
	{
		o_Length = 0;
		o_pBytes = nullptr;
		if (_Bytes.empty())
			return;
		auto &Kept = _Context.f_Keep(_Bytes);
		o_Length = uint32_t(Kept.size());
		o_pBytes = Kept.data();
	}

	// An argument makes five text temporaries even when all the texts are empty; with no groups,
	// f_TemporaryCount rises by exactly 5.
	template <>
	struct TCCppConvert<KVXResourceProperties>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXResourceProperties const &_Typed, NFlat::KVXResourceProperties &o_Flat)
		{
			o_Flat.m_pName = _Context.f_Text(_Typed.m_Name);
			o_Flat.m_pText2 = _Context.f_Text(_Typed.m_Text2);
			o_Flat.m_pText3 = _Context.f_Text(_Typed.m_Text3);
			o_Flat.m_pEmailAddress = _Context.f_Text(_Typed.m_EmailAddress);
			o_Flat.m_AccountFlags = _Typed.m_AccountFlags;
			o_Flat.m_ResourceType = _Typed.m_ResourceType;
			o_Flat.m_SecondFlags = _Typed.m_SecondFlags;
			o_Flat.m_GuestMarker = _Typed.m_GuestMarker;
			o_Flat.m_pText5 = _Context.f_Text(_Typed.m_Text5);
			fg_ListToSdk(_Context, _Typed.m_Groups, o_Flat.m_nGroups, o_Flat.m_pGroups);
		}
		static void fs_FromSdk(CCppConvertContext &_Context, KVXResourceProperties &o_Typed, NFlat::KVXResourceProperties const &_Flat)
		{
			fg_ScalarFromSdk(_Context, o_Typed.m_Name, _Flat.m_pName);
			fg_ScalarFromSdk(_Context, o_Typed.m_Text2, _Flat.m_pText2);
			fg_ScalarFromSdk(_Context, o_Typed.m_Text3, _Flat.m_pText3);
			fg_ScalarFromSdk(_Context, o_Typed.m_EmailAddress, _Flat.m_pEmailAddress);
			o_Typed.m_AccountFlags = _Flat.m_AccountFlags;
			o_Typed.m_ResourceType = _Flat.m_ResourceType;
			o_Typed.m_SecondFlags = _Flat.m_SecondFlags;
			o_Typed.m_GuestMarker = _Flat.m_GuestMarker;
			fg_ScalarFromSdk(_Context, o_Typed.m_Text5, _Flat.m_pText5);
			fg_ListFromSdk(_Context, o_Typed.m_Groups, _Flat.m_nGroups, _Flat.m_pGroups);
		}
	};

	template <>
	struct TCCppConvert<KVXResourceGroupProperties>
	{
		// The flat name and text point into the context, while m_Value is a plain copy.
		static void fs_ToSdk(CCppConvertContext &_Context, KVXResourceGroupProperties const &_Typed, NFlat::KVXResourceGroupProperties &o_Flat)
		{
			o_Flat.m_pName = _Context.f_Text(_Typed.m_Name);
			o_Flat.m_pText2 = _Context.f_Text(_Typed.m_Text2);
			o_Flat.m_Value = _Typed.m_Value;
		}
		static void fs_FromSdk(CCppConvertContext &_Context, KVXResourceGroupProperties &o_Typed, NFlat::KVXResourceGroupProperties const &_Flat)
		{
			fg_ScalarFromSdk(_Context, o_Typed.m_Name, _Flat.m_pName);
			fg_ScalarFromSdk(_Context, o_Typed.m_Text2, _Flat.m_pText2);
			o_Typed.m_Value = _Flat.m_Value;
		}
	};

	template <>
	struct TCCppConvert<KVXCustomSettingsValue>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXCustomSettingsValue const &_Typed, NFlat::KVXCustomSettingsValue &o_Flat)
		{
			o_Flat.m_Flag1 = _Typed.m_bFlag1 ? 1 : 0;
			o_Flat.m_Flag2 = _Typed.m_bFlag2 ? 1 : 0;
			o_Flat.m_pValue = _Context.f_Text(_Typed.m_Value);
		}
		// Any nonzero flag counts as set, whereas fs_ToSdk above writes exactly 1 or 0.
		static void fs_FromSdk(CCppConvertContext &_Context, KVXCustomSettingsValue &o_Typed, NFlat::KVXCustomSettingsValue const &_Flat)
		{
			o_Typed.m_bFlag1 = _Flat.m_Flag1 != 0;
			o_Typed.m_bFlag2 = _Flat.m_Flag2 != 0;
			fg_ScalarFromSdk(_Context, o_Typed.m_Value, _Flat.m_pValue);
		}
	};

	template <>
	struct TCCppConvert<KVXCommunicationChannelPacket>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXCommunicationChannelPacket const &_Typed, NFlat::KVXCommunicationChannelPacket &o_Flat)
		{
			fg_BytesToSdk(_Context, _Typed.m_Data, o_Flat.m_nData, o_Flat.m_pData);
			o_Flat.m_Value = _Typed.m_Value;
		}
		// The context has no name because bytes and a number need neither temporaries nor a
		// session.
		static void fs_FromSdk(CCppConvertContext &, KVXCommunicationChannelPacket &o_Typed, NFlat::KVXCommunicationChannelPacket const &_Flat)
		{
			fg_BytesFromSdk(o_Typed.m_Data, _Flat.m_nData, _Flat.m_pData);
			o_Typed.m_Value = _Flat.m_Value;
		}
	};

	// Goes only towards the SDK. An empty byte block arrives as length 0 with a null pointer, but
	// an empty path arrives as a pointer to an empty string, so the receiving side sees two
	// different forms of empty.
	template <>
	struct TCCppConvert<KVXCertificateSettings>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXCertificateSettings const &_Typed, NFlat::KVXCertificateSettings &o_Flat)
		{
			o_Flat.m_Flags = _Typed.m_Flags;
			fg_BytesToSdk(_Context, _Typed.m_PublicCertificate.m_Data, o_Flat.m_PublicCertificate.m_nData, o_Flat.m_PublicCertificate.m_pData);
			fg_BytesToSdk(_Context, _Typed.m_PrivateKey.m_Data, o_Flat.m_PrivateKey.m_nData, o_Flat.m_PrivateKey.m_pData);
			fg_BytesToSdk(_Context, _Typed.m_RevocationList.m_Data, o_Flat.m_RevocationList.m_nData, o_Flat.m_RevocationList.m_pData);
			fg_BytesToSdk(_Context, _Typed.m_CACertificate.m_Data, o_Flat.m_CACertificate.m_nData, o_Flat.m_CACertificate.m_pData);
			o_Flat.m_pCAStoreLocation = _Context.f_Text(_Typed.m_CAStoreLocation);
			o_Flat.m_pRevocationListPath = _Context.f_Text(_Typed.m_RevocationListPath);
			o_Flat.m_VerificationDepth = _Typed.m_VerificationDepth;
		}
	};

	template <>
	struct TCCppConvert<KVXVersionControlMetaDataEntry>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXVersionControlMetaDataEntry const &_Typed, NFlat::KVXVersionControlMetaDataEntry &o_Flat)
		{
			o_Flat.m_Value = _Typed.m_Value;
			o_Flat.m_pText1 = _Context.f_Text(_Typed.m_Text1);
			o_Flat.m_pText2 = _Context.f_Text(_Typed.m_Text2);
		}
		// Both texts are copied, so the typed entry stays usable after the SDK has released the
		// flat one.
		static void fs_FromSdk(CCppConvertContext &_Context, KVXVersionControlMetaDataEntry &o_Typed, NFlat::KVXVersionControlMetaDataEntry const &_Flat)
		{
			o_Typed.m_Value = _Flat.m_Value;
			fg_ScalarFromSdk(_Context, o_Typed.m_Text1, _Flat.m_pText1);
			fg_ScalarFromSdk(_Context, o_Typed.m_Text2, _Flat.m_pText2);
		}
	};

	// Goes only from the SDK to the typed form; the numbers are copied unchanged, with no range
	// check.
	template <>
	struct TCCppConvert<KVXVersionControlFileInfo>
	{
		static void fs_FromSdk(CCppConvertContext &_Context, KVXVersionControlFileInfo &o_Typed, NFlat::KVXVersionControlFileInfo const &_Flat)
		{
			o_Typed.m_Flags = _Flat.m_Flags;
			for (int i = 0; i < 4; ++i)
				o_Typed.m_Values64[i] = _Flat.m_Values64[i];
			o_Typed.m_Value1 = _Flat.m_Value1;
			o_Typed.m_Value2 = _Flat.m_Value2;
			o_Typed.m_Value3 = _Flat.m_Value3;
			o_Typed.m_Value64 = _Flat.m_Value64;
			// Exactly sixteen bytes are copied without a count or a null test, so the flat record
			// must provide all of them and the typed digest has 16 bytes every time.
			o_Typed.m_Digest.assign(_Flat.m_Digest, _Flat.m_Digest + 16);
			fg_ScalarFromSdk(_Context, o_Typed.m_Name, _Flat.m_pName);
			for (int i = 0; i < 3; ++i)
				fg_ScalarFromSdk(_Context, o_Typed.m_Texts[i], _Flat.m_pTexts[i]);
			o_Typed.m_Value4 = _Flat.m_Value4;
			// A count of 0 leaves m_MetaData empty, also when o_Typed held entries from an earlier
			// use.
			fg_ListFromSdk(_Context, o_Typed.m_MetaData, _Flat.m_nMetaData, _Flat.m_pMetaData);
		}
	};

	// Must stand above the next specialisation, which calls it by name; a specialisation has to be
	// declared before its first use.
	template <>
	struct TCCppConvert<KVXVersionControlFileData>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXVersionControlFileData const &_Typed, NFlat::KVXVersionControlFileData &o_Flat)
		{
			o_Flat.m_pPath = _Context.f_Text(_Typed.m_Path);
			fg_ListToSdk(_Context, _Typed.m_MetaData, o_Flat.m_nMetaData, o_Flat.m_pMetaData);
		}
	};

	template <>
	struct TCCppConvert<KVXVersionControlFileToAdd>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXVersionControlFileToAdd const &_Typed, NFlat::KVXVersionControlFileToAdd &o_Flat)
		{
			// The file part is embedded in the flat record, not pointed to, so it is filled in
			// place and takes no temporary of its own.
			TCCppConvert<KVXVersionControlFileData>::fs_ToSdk(_Context, _Typed.m_File, o_Flat.m_File);
			o_Flat.m_pText2 = _Context.f_Text(_Typed.m_Text2);
			fg_BytesToSdk(_Context, _Typed.m_Content, o_Flat.m_nContent, o_Flat.m_pContent);
		}
	};

	template <>
	struct TCCppConvert<KVXVersionControlAddFilesRequest>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXVersionControlAddFilesRequest const &_Typed, NFlat::KVXVersionControlAddFilesRequest &o_Flat)
		{
			// The same context goes down to each file, so the buffers of all the files last as
			// long as the request itself.
			fg_ListToSdk(_Context, _Typed.m_Files, o_Flat.m_nFiles, o_Flat.m_pFiles);
			o_Flat.m_pComment = _Context.f_Text(_Typed.m_Comment);
			o_Flat.m_Value = _Typed.m_Value;
			fg_BytesToSdk(_Context, _Typed.m_Bytes, o_Flat.m_nBytes, o_Flat.m_pBytes);
		}
	};

	template <>
	struct TCCppConvert<KVXVersionControlDeleteFilesRequest>
	{
		// The flat request is usable only while the context lives: its file array and its comment
		// both point into it.
		static void fs_ToSdk(CCppConvertContext &_Context, KVXVersionControlDeleteFilesRequest const &_Typed,
			NFlat::KVXVersionControlDeleteFilesRequest &o_Flat)
		{
			fg_ListToSdk(_Context, _Typed.m_Files, o_Flat.m_nFiles, o_Flat.m_pFiles);
			o_Flat.m_pComment = _Context.f_Text(_Typed.m_Comment);
			o_Flat.m_Flag1 = _Typed.m_bFlag1 ? 1 : 0;
			o_Flat.m_Flag2 = _Typed.m_bFlag2 ? 1 : 0;
		}
	};

	template <>
	struct TCCppConvert<KVXVersionControlFileResult>
	{
		static void fs_FromSdk(CCppConvertContext &_Context, KVXVersionControlFileResult &o_Typed, NFlat::KVXVersionControlFileResult const &_Flat)
		{
			fg_ScalarFromSdk(_Context, o_Typed.m_Path, _Flat.m_pPath);
			o_Typed.m_Value64 = _Flat.m_Value64;
			o_Typed.m_ErrorCode = _Flat.m_ErrorCode;
			// Gives the typed result its own reference to the object, made with the context's
			// session; a null object leaves the reference empty.
			fg_ScalarFromSdk(_Context, o_Typed.m_Object, _Flat.m_pObject);
		}
	};

	template <>
	struct TCCppConvert<KVXVersionControlAddFilesResult>
	{
		// The three lists are converted independently, and a file's error code is only copied: a
		// failed file does not make this function throw.
		static void fs_FromSdk(CCppConvertContext &_Context, KVXVersionControlAddFilesResult &o_Typed, NFlat::KVXVersionControlAddFilesResult const &_Flat)
		{
			fg_ListFromSdk(_Context, o_Typed.m_Failed, _Flat.m_nFailed, _Flat.m_pFailed);
			fg_ListFromSdk(_Context, o_Typed.m_Results2, _Flat.m_nResults2, _Flat.m_pResults2);
			fg_ListFromSdk(_Context, o_Typed.m_Results3, _Flat.m_nResults3, _Flat.m_pResults3);
			fg_BytesFromSdk(o_Typed.m_Bytes, _Flat.m_nBytes, _Flat.m_pBytes);
		}
	};

	template <>
	struct TCCppConvert<KVXVersionControlDeleteFilesResult>
	{
		static void fs_FromSdk(CCppConvertContext &_Context, KVXVersionControlDeleteFilesResult &o_Typed,
			NFlat::KVXVersionControlDeleteFilesResult const &_Flat)
		{
			// Each list has its own count, so one may be empty while the other is filled.
			fg_ListFromSdk(_Context, o_Typed.m_Failed, _Flat.m_nFailed, _Flat.m_pFailed);
			fg_ListFromSdk(_Context, o_Typed.m_Results2, _Flat.m_nResults2, _Flat.m_pResults2);
		}
	};

	// Needs both directions: the session reads an incoming notification with fs_FromSdk, and
	// f_Reply builds the answer with fs_ToSdk. The flat answer lasts only as long as f_Reply's own
	// context, which covers the call to the reply function.
	template <>
	struct TCCppConvert<KVXVersionControlChangedData>
	{
		static void fs_ToSdk(CCppConvertContext &_Context, KVXVersionControlChangedData const &_Typed, NFlat::KVXVersionControlChangedData &o_Flat)
		{
			o_Flat.m_Value1 = _Typed.m_Value1;
			o_Flat.m_Value2 = _Typed.m_Value2;
			o_Flat.m_Value3 = _Typed.m_Value3;
			// The number of texts is fixed at four, so four temporaries are made even if all of
			// them are empty.
			for (int i = 0; i < 4; ++i)
				o_Flat.m_pTexts[i] = _Context.f_Text(_Typed.m_Texts[i]);
			fg_ListToSdk(_Context, _Typed.m_MetaData, o_Flat.m_nMetaData, o_Flat.m_pMetaData);
		}
		static void fs_FromSdk(CCppConvertContext &_Context, KVXVersionControlChangedData &o_Typed, NFlat::KVXVersionControlChangedData const &_Flat)
		{
			o_Typed.m_Value1 = _Flat.m_Value1;
			o_Typed.m_Value2 = _Flat.m_Value2;
			o_Typed.m_Value3 = _Flat.m_Value3;
			// Each of the four pointers may be null on its own; the matching text is then empty
			// and the others keep their positions.
			for (int i = 0; i < 4; ++i)
				fg_ScalarFromSdk(_Context, o_Typed.m_Texts[i], _Flat.m_pTexts[i]);
			fg_ListFromSdk(_Context, o_Typed.m_MetaData, _Flat.m_nMetaData, _Flat.m_pMetaData);
		}
	};
}
