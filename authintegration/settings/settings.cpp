// The settings' key table and the readers that turn the parsed tree into the records of settings.h.
//
// One row per reading of a key: two keys (the Provide switches) are read twice, by the start-up
// report and by the channel registration, with different defaults, so they have two rows each.
//
// Every numeric row has a range, and a value outside it is clamped to the nearer end with a warning
// that names the key, the value as written and what is used. The ranges keep out what is plainly
// broken (a port of 0 or above 65535, a negative interval) and what the worker cannot represent (an
// interval of 1e308 seconds); integer switches without a range of their own keep to 32 bits. An
// integer is read as a decimal number first, so that "1e20" or "99999999999" are seen as the large
// numbers they are rather than as the first digits or a wrapped value; a 0x, 0b or 0o prefix keeps
// the integer reader's own bases.

#include "authintegration/settings/settings.h"
#include "authintegration/settings/settings_control_characters.h"
#include "authintegration/settings/settings_keys.h"

#include <windows.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "vel/core/memory/exception.h"
#include "vel/format/format.h"
#include "vel/storage/file.h"
#include "vel/str/str_compare.h"
#include "vel/str/str_number.h"
#include "vel/str/str_path.h"

namespace NAuthIntegration
{
	namespace
	{
		using NVel::NRegistry::CRegistryPreserve;

		using EForm = ESettingsForm;
		using CKeyRow = CSettingsKey;

		constexpr double mc_Int32Min = double(std::numeric_limits<int32_t>::min());
		constexpr double mc_Int32Max = double(std::numeric_limits<int32_t>::max());
		// An update interval beyond a year means "never" and only overflows the worker's clock sums.
		constexpr double mc_MaxUpdateIntervalSeconds = 365.0 * 86400.0;
		// ErrorRetryTime in minutes: from the login back-off's smallest step (1 s) to a day.
		constexpr double mc_MinErrorRetryMinutes = 1.0 / 60.0;
		constexpr double mc_MaxErrorRetryMinutes = 1440.0;
		constexpr double mc_MaxSessionTimeoutSeconds = 86400.0;

		enum EKey : int32_t
		{
			// Start-up step, in reading order.
			EKey_ReportProvideAuthentication,
			EKey_ReportProvideCredentialResolution,
			EKey_UpdateInterval,
			EKey_EnableCertificates,
			EKey_EmailServer,
			EKey_EmailServerPort,
			EKey_EmailsFromName,
			EKey_EmailsFromEmail,
			EKey_EmailServerLoginName,
			EKey_EmailServerLoginPassword,
			EKey_EmailEnableLogging,
			EKey_EmailSendAdminNotifications,
			EKey_ErrorRetryTime,
			EKey_LockResourcesWithNoMapping,
			EKey_Uninstall,
			EKey_EmailSendAdminEmailsTo,
			EKey_EmailSendAdminEmailsToName,
			EKey_EmailSecurityProtocol,
			EKey_TestOnlyClockOffsetFile,
			// Login step, in reading order.
			EKey_CorvaneHost,
			EKey_CorvanePort,
			EKey_CorvaneDatabase,
			EKey_CorvaneUser,
			EKey_CorvanePassword,
			EKey_FuzzyMatchingStrength,
			EKey_CorvaneSDKSessionTimeout,
			EKey_AuthenticationServiceDescription,
			EKey_LDAPAuthTarget,
			EKey_AllowClientUserNameSave,
			EKey_AuthenticationPackagesEnabled,
			EKey_ChannelProvideAuthentication,
			EKey_ChannelProvideCredentialResolution,
			// Certificates, read only when enabled.
			EKey_PublicCertificatePath,
			EKey_PublicCertificateData,
			EKey_PrivateKeyPath,
			EKey_PrivateKeyData,
			EKey_CRLPath,
			EKey_CRLData,
			EKey_CACertificatePath,
			EKey_CACertificateData,
			EKey_CAStoreLocation,
			EKey_PathToCRLs,
			EKey_CertificateUseSpecificPeerCertificate,
			EKey_CertificateUseOSStoreIfNoCASpecified,
			EKey_CertificateVerifyHostnameMatches,
			EKey_CertificateVerificationDepth,
			EKey_Count
		};

		// Fixed texts: the keys are what administrators write; the defaults are documented.
		constexpr CKeyRow mc_Keys[EKey_Count] = {
			{"ProvideAuthenticationServices", EForm::Integer, "1", 1, mc_Int32Min, mc_Int32Max, ""},
			{"ProvideCredentialResolutionServices", EForm::Integer, "1", 1, mc_Int32Min, mc_Int32Max, ""},
			{"UpdateInterval", EForm::Number, "60", 60, 0, mc_MaxUpdateIntervalSeconds, " seconds"},
			{"EnableCertificates", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"EmailServer", EForm::Text, "", 0, 0, 0, ""},
			{"EmailServerPort", EForm::Integer, "25", 0, 1, 65535, ""},
			{"EmailsFromName", EForm::Text, "Corvane Auth Integration", 0, 0, 0, ""},
			{"EmailsFromEmail", EForm::Text, mc_pDefaultFromEmail, 0, 0, 0, ""},
			{"EmailServerLoginName", EForm::Text, "", 0, 0, 0, ""},
			{"EmailServerLoginPassword", EForm::Text, "", 0, 0, 0, ""},
			{"EmailEnableLogging", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"EmailSendAdminNotifications", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"ErrorRetryTime", EForm::Number, "1", 0, mc_MinErrorRetryMinutes, mc_MaxErrorRetryMinutes, " minutes"},
			{"LockResourcesWithNoMapping", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"Uninstall", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"EmailSendAdminEmailsTo", EForm::Text, "", 0, 0, 0, ""},
			{"EmailSendAdminEmailsToName", EForm::Text, "", 0, 0, 0, ""},
			{"EmailSecurityProtocol", EForm::Text, "None", 0, 0, 0, ""},
			// For tests only: a file whose number of seconds moves the service's wall clock.
			{"TestOnlyClockOffsetFile", EForm::Text, "", 0, 0, 0, ""},
			{"CorvaneHost", EForm::Text, "", 0, 0, 0, ""},
			{"CorvanePort", EForm::Integer, "50256", 0, 1, 65535, ""},
			{"CorvaneDatabase", EForm::Text, "", 0, 0, 0, ""},
			{"CorvaneUser", EForm::Text, "", 0, 0, 0, ""},
			{"CorvanePassword", EForm::Text, "", 0, 0, 0, ""},
			// 0 is exact pairing; every score lies between 0 and 1, so nothing above 1 pairs more.
			{"FuzzyMatchingStrength", EForm::Number, "0.0", 0, 0, 1, ""},
			// 0 leaves the SDK's own time-out.
			{"CorvaneSDKSessionTimeout", EForm::Number, "0", 0, 0, mc_MaxSessionTimeoutSeconds, " seconds"},
			{"AuthenticationServiceDescription", EForm::Text, "", 0, 0, 0, ""},
			{"LDAPAuthTarget", EForm::Text, "", 0, 0, 0, ""},
			{"AllowClientUserNameSave", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AuthenticationPackagesEnabled", EForm::Text, "", 0, 0, 0, ""},
			{"ProvideAuthenticationServices", EForm::Integer, "1", 1, mc_Int32Min, mc_Int32Max, ""},
			{"ProvideCredentialResolutionServices", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"PublicCertificatePath", EForm::Text, "", 0, 0, 0, ""},
			{"PublicCertificateData", EForm::Text, "", 0, 0, 0, ""},
			{"PrivateKeyPath", EForm::Text, "", 0, 0, 0, ""},
			{"PrivateKeyData", EForm::Text, "", 0, 0, 0, ""},
			{"CRLPath", EForm::Text, "", 0, 0, 0, ""},
			{"CRLData", EForm::Text, "", 0, 0, 0, ""},
			{"CACertificatePath", EForm::Text, "", 0, 0, 0, ""},
			{"CACertificateData", EForm::Text, "", 0, 0, 0, ""},
			{"CAStoreLocation", EForm::Text, "", 0, 0, 0, ""},
			{"PathToCRLs", EForm::Text, "", 0, 0, 0, ""},
			{"CertificateUseSpecificPeerCertificate", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"CertificateUseOSStoreIfNoCASpecified", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"CertificateVerifyHostnameMatches", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"CertificateVerificationDepth", EForm::Integer, "0", 0, 0, mc_Int32Max, ""},
		};

		constexpr char mc_pLDAPServerKey[] = "LDAPServer";
		constexpr char mc_pLDAPServerNameKey[] = "Servers";
		constexpr char mc_pUnknownServer[] = "Unknown";
		constexpr char mc_pDefaultSecurityPackage[] = "Negotiate";

		// Message texts.
		// File, line, key, the value as written, the node it stands in, and what it reads as.
		constexpr char mc_pNotANumber[] = "{}({}): {} {}{} is not a number; it reads as {}";
		// File, line, key, the value as written, unit, the node, the range with its unit, and what is used.
		constexpr char mc_pOutOfRange[] = "{}({}): {} {}{}{} is outside {} to {}{}; {}{} is used";
		constexpr char mc_pCannotFindFile[] = "Cannot find file";
		constexpr char mc_pUnableToRead[] = "Unable to read from file";
		constexpr char mc_pNoValue[] = "No value was specified in ";
		// Where (file and line) and the value as written.
		constexpr char mc_pUnknownSecurity[] = "{}: EmailSecurityProtocol {} is none of None, Ssl and Tls (letter case aside); no mail is sent "
											   "until it is one of them (the mails are kept)";

		CStr fg_FileNamePart(CStr const &_Path)
		{
			char const *pText = _Path.f_GetStr();
			char const *pName = pText;
			for (char const *pChar = pText; *pChar; ++pChar)
			{
				if (*pChar == '/' || *pChar == '\\')
					pName = pChar + 1;
			}
			return CStr(pName);
		}

		template <typename... tp_CArgs>
		CStr fg_Format(char const *_pPattern, tp_CArgs const &...p_Args)
		{
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(_pPattern);
			(Format.f_AddArgument(p_Args), ...);
			return Format.f_GetStr();
		}

		struct CParsed
		{
			bool m_bNumber;
			double m_Value;
		};

		// Two readings with different defaults tell "no number" from a number equal to the default.
		CParsed fg_Parse(CMStr const &_Value, EForm _Form, double _NotANumber)
		{
			return _Value.f_VisitText([&](auto const *_pText) -> CParsed {
				using CChar = std::remove_cv_t<std::remove_pointer_t<decltype(_pText)>>;
				auto fReadDouble = [&](double &o_Value) {
					auto const *pFirst = _pText;
					auto const *pSecond = _pText;
					double First = NVel::NStr::fg_ParseNumber<double>(pFirst, 0.0, (CChar const *)nullptr, 1);
					double Second = NVel::NStr::fg_ParseNumber<double>(pSecond, 1.0, (CChar const *)nullptr, 1);
					if ((First == 0.0 && Second == 1.0) || std::isnan(First))
						return false;
					o_Value = First;
					return true;
				};
				if (_Form == EForm::Integer)
				{
					auto const *pFirst = _pText;
					auto const *pSecond = _pText;
					int32_t First = NVel::NStr::fg_ParseNumberDec<int32_t>(pFirst, int32_t(0));
					int32_t Second = NVel::NStr::fg_ParseNumberDec<int32_t>(pSecond, int32_t(1));
					if (First == 0 && Second == 1)
						return {false, _NotANumber};
					// A prefixed integer keeps its base; otherwise the decimal reading sees the whole number
					// (exponent, digits beyond 32 bits), truncated toward zero as the integer reader does.
					auto const *pDigits = _pText;
					while (*pDigits == '+' || *pDigits == '-')
						++pDigits;
					bool bPrefixed = pDigits[0] == '0'
						&& (pDigits[1] == 'x' || pDigits[1] == 'X' || pDigits[1] == 'b' || pDigits[1] == 'B' || pDigits[1] == 'o' || pDigits[1] == 'O');
					double Decimal = 0.0;
					if (!bPrefixed && fReadDouble(Decimal))
						return {true, std::trunc(Decimal)};
					return {true, double(First)};
				}
				double Value = 0.0;
				if (!fReadDouble(Value))
					return {false, _NotANumber};
				// An infinity ("1e400") is a number beyond every range, clamped like any other.
				return {true, Value};
			});
		}

		class CReader
		{
		public:
			CReader(CRegistryPreserve const &_Tree, CStr const &_FileName, CStrVector &o_Messages, CStr const &_Where = CStr())
				: m_Tree(_Tree)
				, m_FileName(_FileName)
				, m_Where(_Where)
				, m_Messages(o_Messages)
			{
			}

			CRegistryPreserve const *f_Find(EKey _Key) const
			{
				return m_Tree.f_FindChild(CMStr(mc_Keys[_Key].m_pKey));
			}

			// "AuthIntegrationSettings(12)" for a node of the file.
			CStr f_Where(CRegistryPreserve const &_Node) const
			{
				return fg_Format("{}({})", m_FileName, int32_t(_Node.f_GetLine()));
			}

			CStr f_Text(EKey _Key) const
			{
				CRegistryPreserve const *pNode = f_Find(_Key);
				CStr Text;
				if (pNode)
					Text = pNode->f_GetValue();
				else
					Text = CStr(mc_Keys[_Key].m_pDefault);
				return Text;
			}

			double f_Number(EKey _Key)
			{
				return f_Number(mc_Keys[_Key]);
			}

			double f_Number(CKeyRow const &_Row)
			{
				double Default = fg_Parse(CMStr(_Row.m_pDefault), _Row.m_Form, 0.0).m_Value;
				CRegistryPreserve const *pNode = m_Tree.f_FindChild(CMStr(_Row.m_pKey));
				if (!pNode)
					return Default;
				CStr Written;
				Written = pNode->f_GetValue();
				Written = Written.f_Trim();
				if (Written.f_IsEmpty())
					Written = CStr("\"\"");
				CParsed Parsed = fg_Parse(pNode->f_GetValue(), _Row.m_Form, _Row.m_NotANumber);
				if (!Parsed.m_bNumber)
				{
					// What a word reads as may itself be outside the range (a port of 0): then the default.
					double Value = _Row.m_NotANumber < _Row.m_Min || _Row.m_NotANumber > _Row.m_Max ? Default : _Row.m_NotANumber;
					m_Messages.f_Insert(
						fg_Format(mc_pNotANumber, m_FileName, int32_t(pNode->f_GetLine()), CStr(_Row.m_pKey), Written, m_Where, fg_SettingsNumberText(Value)));
					return Value;
				}
				if (Parsed.m_Value >= _Row.m_Min && Parsed.m_Value <= _Row.m_Max)
					return Parsed.m_Value;
				double Used = Parsed.m_Value < _Row.m_Min ? _Row.m_Min : _Row.m_Max;
				CStr Unit(_Row.m_pUnit);
				m_Messages.f_Insert(fg_Format(mc_pOutOfRange, m_FileName, int32_t(pNode->f_GetLine()), CStr(_Row.m_pKey), Written, Unit, m_Where,
					fg_SettingsNumberText(_Row.m_Min), fg_SettingsNumberText(_Row.m_Max), Unit, fg_SettingsNumberText(Used), Unit));
				return Used;
			}

			int32_t f_Integer(EKey _Key)
			{
				// Integer rows' ranges lie within 32 bits, so the clamped value converts as it is.
				return int32_t(f_Number(_Key));
			}

		private:
			CRegistryPreserve const &m_Tree;
			CStr m_FileName;
			CStr m_Where;
			CStrVector &m_Messages;
		};

		// The text's bytes in the system code page, no terminator.
		CByteVector fg_SystemCodePageBytes(CStr const &_Text)
		{
			CByteVector Bytes;
			auto Wide = CMStr(_Text).f_GetWStrUTF16();
			int nWide = int(Wide.f_GetLen());
			if (nWide == 0)
				return Bytes;
			int nBytes = WideCharToMultiByte(CP_ACP, 0, Wide.f_GetStr(), nWide, nullptr, 0, nullptr, nullptr);
			if (nBytes <= 0)
				return Bytes;
			Bytes.f_SetLen(NVel::umint(nBytes));
			WideCharToMultiByte(CP_ACP, 0, Wide.f_GetStr(), nWide, (char *)Bytes.f_GetArray(), nBytes, nullptr, nullptr);
			return Bytes;
		}

		void fg_ReadCertificateMaterial(CByteVector &o_Target, CReader &_Reader, EKey _PathKey, EKey _DataKey, bool _bRequired, CStrVector &o_Messages)
		{
			CStr Path = _Reader.f_Text(_PathKey);
			if (!Path.f_IsEmpty())
			{
				CStr FullPath = NVel::NStr::fg_MakeFullPath(Path, true);
				if (!NVel::NFile::CFile::fs_FileExists(FullPath, 0x20))
					o_Messages.f_Insert(CStr(mc_pCannotFindFile) + FullPath);
				else
				{
					CByteVector Bytes;
					try
					{
						Bytes = NVel::NFile::CFile::fs_ReadFileBytes(CMStr(FullPath));
					}
					catch (NVel::NException::CExceptionBase const &)
					{
						Bytes.f_SetLen(0);
					}
					if (Bytes.f_GetLen() > 0)
					{
						o_Target = Bytes;
						return;
					}
					o_Messages.f_Insert(CStr(mc_pUnableToRead) + FullPath);
				}
			}
			CStr Data = _Reader.f_Text(_DataKey);
			if (Data.f_IsEmpty() && _bRequired)
				o_Messages.f_Insert(CStr(mc_pNoValue) + mc_Keys[_DataKey].m_pKey);
			o_Target = fg_SystemCodePageBytes(Data);
		}

		// An empty value is the default; any other value the reader does not know is an error.
		int32_t fg_SecurityMode(CReader &_Reader, CStrVector &o_Messages)
		{
			CStr Text = _Reader.f_Text(EKey_EmailSecurityProtocol);
			if (Text.f_IsEmpty() || NVel::NStr::fg_StrCmpNoCase(Text.f_GetStr(), "None") == 0)
				return EEmailSecurity_None;
			if (NVel::NStr::fg_StrCmpNoCase(Text.f_GetStr(), "Ssl") == 0)
				return EEmailSecurity_Ssl;
			if (NVel::NStr::fg_StrCmpNoCase(Text.f_GetStr(), "Tls") == 0)
				return EEmailSecurity_Tls;
			o_Messages.f_Insert(fg_Format(mc_pUnknownSecurity, _Reader.f_Where(*_Reader.f_Find(EKey_EmailSecurityProtocol)), Text));
			return EEmailSecurity_Unknown;
		}

		// An empty value means "Negotiate"; any other value is its list, which may be empty (" , ").
		CStrVector fg_SplitPackages(CStr const &_Text)
		{
			CStrVector Packages;
			if (_Text.f_IsEmpty())
			{
				Packages.f_Insert(CStr(mc_pDefaultSecurityPackage));
				return Packages;
			}
			char const *pText = _Text.f_GetStr();
			char const *pStart = pText;
			for (char const *pChar = pText;; ++pChar)
			{
				if (*pChar == ',' || *pChar == 0)
				{
					CStr Name;
					Name.f_AddStr(pStart, NVel::mint(pChar - pStart), NVel::NStr::EStrType_OneUnit);
					Name = Name.f_Trim();
					if (!Name.f_IsEmpty())
						Packages.f_Insert(Name);
					if (*pChar == 0)
						break;
					pStart = pChar + 1;
				}
			}
			return Packages;
		}
	}

	bool fg_ParseSettingsNumber(CMStr const &_Value, CSettingsKey const &_Row, double &o_Value)
	{
		CParsed Parsed = fg_Parse(_Value, _Row.m_Form, _Row.m_NotANumber);
		o_Value = Parsed.m_Value;
		return Parsed.m_bNumber;
	}

	double fg_ReadSettingsNumber(CRegistryPreserve const &_Node, CSettingsKey const &_Row, CStr const &_FileName, CStr const &_Where, CStrVector &o_Messages)
	{
		CReader Reader(_Node, _FileName, o_Messages, _Where);
		return Reader.f_Number(_Row);
	}

	CStr fg_SettingsNumberText(double _Value)
	{
		char Buffer[64];
		if (std::isfinite(_Value) && _Value == std::trunc(_Value) && std::fabs(_Value) < 1e15)
			snprintf(Buffer, sizeof(Buffer), "%.0f", _Value);
		else
			snprintf(Buffer, sizeof(Buffer), "%.6g", _Value);
		return CStr(Buffer);
	}

	CStr CLoginSettings::f_GetChannelDescription(CStr const &_ServiceDomain) const
	{
		return m_bHasChannelDescription ? m_ChannelDescription : _ServiceDomain;
	}

	CStr CLoginSettings::f_GetAuthTarget(CStr const &_ServiceDomain, CStr const &_ServiceUser) const
	{
		if (m_bHasAuthTarget)
			return m_AuthTarget;
		// Without a domain the user alone: never a lone leading backslash.
		return _ServiceDomain.f_IsEmpty() ? _ServiceUser : _ServiceDomain + "\\" + _ServiceUser;
	}

	CStr fg_EmailSecurityText(int32_t _Mode, bool _bLogin)
	{
		switch (_Mode)
		{
		case EEmailSecurity_None:
			return CStr("None");
		case EEmailSecurity_Ssl:
			return CStr(_bLogin ? "Ssl (TLS from the first byte)" : "Ssl (not used without a login name)");
		case EEmailSecurity_Tls:
			return CStr(_bLogin ? "Tls (STARTTLS)" : "Tls (not used without a login name)");
		default:
			return CStr("unknown (no mail is sent)");
		}
	}

	NVel::NContainer::TCVector<CSettingsKey> fg_GetFileSettingsKeys()
	{
		NVel::NContainer::TCVector<CSettingsKey> Keys;
		for (CKeyRow const &Row : mc_Keys)
			Keys.f_Insert(Row);
		return Keys;
	}

	CStrVector fg_GetRangedNumericKeys()
	{
		CStrVector Keys;
		for (CKeyRow const &Row : mc_Keys)
		{
			if (Row.m_Form != EForm::Text && (Row.m_Min > mc_Int32Min || Row.m_Max < mc_Int32Max))
				Keys.f_Insert(CStr(Row.m_pKey));
		}
		return Keys;
	}

	CStr fg_GetSettingsPath(CStr const &_ProgramFolder)
	{
		return _ProgramFolder + "/" + mc_pSettingsFileName;
	}

	CAuthIntegrationSettings fg_ReadSettings(CRegistryPreserve const &_Tree, CStr const &_FilePath, bool _bFileFound)
	{
		CAuthIntegrationSettings Settings;
		Settings.m_FilePath = _FilePath;
		Settings.m_bFileFound = _bFileFound;
		// Keys read nowhere and keys given twice come first, in line order, then names and credentials
		// holding control characters; then what the readings found.
		fg_CheckSettingsKeys(_Tree, fg_FileNamePart(_FilePath), Settings.m_Messages);
		fg_CheckControlCharacters(_Tree, fg_FileNamePart(_FilePath), Settings.m_Messages);
		CReader Reader(_Tree, fg_FileNamePart(_FilePath), Settings.m_Messages);

		CStartupSettings &Startup = Settings.m_Startup;
		Startup.m_ProvideAuthentication = Reader.f_Integer(EKey_ReportProvideAuthentication);
		Startup.m_ProvideCredentialResolution = Reader.f_Integer(EKey_ReportProvideCredentialResolution);
		Startup.m_UpdateInterval = Reader.f_Number(EKey_UpdateInterval);
		Startup.m_EnableCertificates = Reader.f_Integer(EKey_EnableCertificates);

		if (Startup.m_EnableCertificates != 0)
		{
			CCertificateSettings &Certificates = Settings.m_Certificates;
			CStrVector &Messages = Settings.m_Messages;
			fg_ReadCertificateMaterial(Certificates.m_PublicCertificate, Reader, EKey_PublicCertificatePath, EKey_PublicCertificateData, true, Messages);
			fg_ReadCertificateMaterial(Certificates.m_PrivateKey, Reader, EKey_PrivateKeyPath, EKey_PrivateKeyData, true, Messages);
			fg_ReadCertificateMaterial(Certificates.m_RevocationList, Reader, EKey_CRLPath, EKey_CRLData, false, Messages);
			fg_ReadCertificateMaterial(Certificates.m_CACertificate, Reader, EKey_CACertificatePath, EKey_CACertificateData, true, Messages);
			Certificates.m_CAStoreLocation = Reader.f_Text(EKey_CAStoreLocation);
			Certificates.m_RevocationListFolder = Reader.f_Text(EKey_PathToCRLs);
			Certificates.m_Flags = 0;
			if (Reader.f_Integer(EKey_CertificateUseSpecificPeerCertificate))
				Certificates.m_Flags += CCertificateSettings::mc_Flag_UseSpecificPeerCertificate;
			if (Reader.f_Integer(EKey_CertificateUseOSStoreIfNoCASpecified))
				Certificates.m_Flags += CCertificateSettings::mc_Flag_UseOSStoreIfNoCASpecified;
			if (Reader.f_Integer(EKey_CertificateVerifyHostnameMatches))
				Certificates.m_Flags += CCertificateSettings::mc_Flag_VerifyHostnameMatches;
			Certificates.m_VerificationDepth = Reader.f_Integer(EKey_CertificateVerificationDepth);
			Settings.m_bCertificatesEnabled = true;
		}

		CEmailSettings &Email = Settings.m_Email;
		Email.m_Server = Reader.f_Text(EKey_EmailServer);
		Email.m_Port = Reader.f_Integer(EKey_EmailServerPort);
		Email.m_FromName = Reader.f_Text(EKey_EmailsFromName);
		Email.m_FromEmail = Reader.f_Text(EKey_EmailsFromEmail);
		Email.m_LoginName = Reader.f_Text(EKey_EmailServerLoginName);
		Email.m_Password = Reader.f_Text(EKey_EmailServerLoginPassword);
		Email.m_bLogin = !Email.m_LoginName.f_IsEmpty();
		Startup.m_EmailEnableLogging = Reader.f_Integer(EKey_EmailEnableLogging);
		Startup.m_EmailSendAdminNotifications = Reader.f_Integer(EKey_EmailSendAdminNotifications);
		Startup.m_ErrorRetrySeconds = Reader.f_Number(EKey_ErrorRetryTime) * 60.0;
		Startup.m_LockResourcesWithNoMapping = Reader.f_Integer(EKey_LockResourcesWithNoMapping);
		Startup.m_Uninstall = Reader.f_Integer(EKey_Uninstall);
		Startup.m_AdminEmail = Reader.f_Text(EKey_EmailSendAdminEmailsTo);
		Startup.m_AdminName = Reader.f_Text(EKey_EmailSendAdminEmailsToName);
		Email.m_SecurityMode = fg_SecurityMode(Reader, Settings.m_Messages);
		Startup.m_TestOnlyClockOffsetFile = Reader.f_Text(EKey_TestOnlyClockOffsetFile);

		CLoginSettings &Login = Settings.m_Login;
		Login.m_Host = Reader.f_Text(EKey_CorvaneHost);
		Login.m_Port = Reader.f_Integer(EKey_CorvanePort);
		Login.m_Database = Reader.f_Text(EKey_CorvaneDatabase);
		Login.m_User = Reader.f_Text(EKey_CorvaneUser);
		Login.m_Password = Reader.f_Text(EKey_CorvanePassword);
		Login.m_FuzzyMatchingStrength = float(Reader.f_Number(EKey_FuzzyMatchingStrength));
		Login.m_SessionTimeout = Reader.f_Number(EKey_CorvaneSDKSessionTimeout);
		Login.m_bHasChannelDescription = Reader.f_Find(EKey_AuthenticationServiceDescription) != nullptr;
		Login.m_ChannelDescription = Reader.f_Text(EKey_AuthenticationServiceDescription);
		Login.m_bHasAuthTarget = Reader.f_Find(EKey_LDAPAuthTarget) != nullptr;
		Login.m_AuthTarget = Reader.f_Text(EKey_LDAPAuthTarget);
		Login.m_AllowClientUserNameSave = Reader.f_Integer(EKey_AllowClientUserNameSave);
		Login.m_SecurityPackages = fg_SplitPackages(Reader.f_Text(EKey_AuthenticationPackagesEnabled));
		Login.m_ProvideAuthentication = Reader.f_Integer(EKey_ChannelProvideAuthentication);
		Login.m_ProvideCredentialResolution = Reader.f_Integer(EKey_ChannelProvideCredentialResolution);

		for (auto Iterator = _Tree.f_FindFirstChild(CMStr(mc_pLDAPServerKey)); Iterator; ++Iterator)
		{
			if (Iterator->f_GetKey() != CMStr(mc_pLDAPServerKey))
				break;
			CLDAPServerSettings &Server = *Settings.m_LDAPServers.f_Insert(CLDAPServerSettings());
			Server.m_Node = *Iterator;
			// Every value of the node and its queries is checked here, and the node the connection and the
			// synchronisation read holds the numbers used.
			fg_CheckNodeValues(Server.m_Node, fg_FileNamePart(_FilePath), Settings.m_Messages);
			CStr Name;
			Name = Iterator->f_GetValue(CMStr(mc_pLDAPServerNameKey), CMStr(mc_pUnknownServer));
			Server.m_Name = Name;
		}
		return Settings;
	}

	CSettingsReadResult fg_ReadSettingsFile(CStr const &_FilePath)
	{
		CSettingsReadResult Result;
		CRegistryPreserve Tree;
		bool bFound = NVel::NFile::CFile::fs_FileExists(_FilePath, 0x20);
		if (bFound)
		{
			try
			{
				NVel::NFile::TCBinaryStreamFile<> Stream;
				// Other readers are let in: the service and a -StartService that checks the same file read it
				// at the same moment, and an exclusive open made one of them fail with a sharing violation.
				Stream.f_Open(CMStr(_FilePath), NVel::NFile::CFile::mc_Read | NVel::NSys::NFile::EOpenFlag_ShareRead);
				Tree.f_ParseFile(Stream, fg_FileNamePart(_FilePath));
			}
			catch (NVel::NException::CExceptionBase const &_Exception)
			{
				Result.m_Error = _Exception.f_GetErrorStr();
				Result.m_Settings.m_FilePath = _FilePath;
				Result.m_Settings.m_bFileFound = true;
				return Result;
			}
		}
		Result.m_bParsed = true;
		Result.m_Settings = fg_ReadSettings(Tree, _FilePath, bFound);
		Result.m_Settings.m_Tree = Tree;
		return Result;
	}

	CStr CAuthIntegrationSettings::f_Describe() const
	{
		auto fSecret = [](CStr const &_Secret) { return CStr(_Secret.f_IsEmpty() ? "(empty)" : "(set)"); };
		CStr LDAPNames;
		for (NVel::umint i = 0; i < m_LDAPServers.f_GetLen(); ++i)
		{
			if (i)
				LDAPNames += ", ";
			LDAPNames += m_LDAPServers[i].m_Name;
		}
		if (m_LDAPServers.f_GetLen() == 0)
			LDAPNames = "none";
		CStr UpdateInterval = fg_SettingsNumberText(m_Startup.m_UpdateInterval);
		CStr ErrorRetry = fg_SettingsNumberText(m_Startup.m_ErrorRetrySeconds);
		return fg_Format("Settings file: {} ({})\r\nServer: corvane://{}@{}:{};{} password {}\r\nE-mail server: {}:{} login '{}' password {} "
						 "security {}; reports to '{}'\r\nUpdate interval {} s, error retry {} s, certificates {}, uninstall {}\r\n"
						 "LDAP servers: {}",
			m_FilePath, CStr(m_bFileFound ? "found" : "missing: every setting takes its default"), m_Login.m_User, m_Login.m_Host, m_Login.m_Port,
			m_Login.m_Database, fSecret(m_Login.m_Password), m_Email.m_Server, m_Email.m_Port, m_Email.m_LoginName, fSecret(m_Email.m_Password),
			fg_EmailSecurityText(m_Email.m_SecurityMode, m_Email.m_bLogin), m_Startup.m_AdminEmail, UpdateInterval, ErrorRetry, CStr(m_bCertificatesEnabled ? "on" : "off"), m_Startup.m_Uninstall,
			LDAPNames);
	}
}
