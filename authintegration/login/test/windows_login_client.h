#pragma once

// The client's half of a Windows login as the login tests play it: a client context of the
// platform's package towards a target, its tokens sent through the simulated server's client
// session, until the service answers with success (whose block the client decrypts) or failure.

#include "authintegration/login/test/login_test_host.h"

#include <chrono>
#include <string>
#include <vector>

namespace NLoginTest
{
	struct CClientResult
	{
		CPacket m_Last;           // the service's last answer
		std::string m_Name;       // from the decrypted success block
		CBytes m_Key;
		std::string m_Failure;    // what went wrong on the client's side
	};

	// _bSettleAll: each packet is answered once every login under way has settled (f_Send); else the service's
	// answer to this client is awaited alone, other logins going on meanwhile.
	inline CClientResult fg_WindowsLogin(CLoginTestHost &_Host, int64_t _Client, CStr const &_Target, char const *_pPackage, uint64_t _Id,
		bool _bSettleAll = true)
	{
		auto fSend = [&](CBytes const &_Packet) {
			if (_bSettleAll)
			{
				_Host.f_Send(_Client, _Packet);
				return _Host.f_Inbox(_Client);
			}
			_Host.f_SendOnly(_Client, _Packet);
			std::vector<CPacket> Answers;
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
			while (Answers.empty() && std::chrono::steady_clock::now() < Deadline)
			{
				_Host.m_pHandlers->f_AnswerFinished();
				Answers = _Host.f_Inbox(_Client);
				if (Answers.empty())
					Sleep(5);
			}
			return Answers;
		};
		CClientResult Result;
		CSSPIPackageList Packages;
		Packages.f_Insert(CStr(_pPackage));
		CWinSSPIClient Client(_Target, Packages);
		CSSPIBytes Token;
		Client.f_BuildContext(nullptr, 0, Token);
		if (Client.f_GetState() != CWinSSPIContext::mc_StateReady)
		{
			Result.m_Failure = "client: " + fg_Std(Client.f_GetErrorText());
			return Result;
		}
		std::vector<CPacket> Answers = fSend(fg_StartPacket(_Id, fg_WindowsStart(fg_Std(Token))));
		for (int iRound = 0; iRound < 8; ++iRound)
		{
			if (Answers.size() != 1)
			{
				Result.m_Failure = "answers: " + std::to_string(Answers.size());
				return Result;
			}
			Result.m_Last = Answers[0];
			int32_t Type = Answers[0].m_Header.m_MessageType;
			if (Type == EMessageType_Failure)
				return Result;
			CPacketBytes const &ServerToken = Answers[0].m_Token;
			CSSPIBytes Next;
			if (ServerToken.f_GetLen() > 0 && Client.f_GetState() == CWinSSPIContext::mc_StateReady)
				Client.f_BuildContext(ServerToken.f_GetArray(), ServerToken.f_GetLen(), Next);
			if (Type == EMessageType_WindowsSuccess)
			{
				CSSPIBytes Plain;
				if (!Client.f_Decrypt(Answers[0].m_Block.f_GetArray(), Answers[0].m_Block.f_GetLen(), 1, Plain))
				{
					Result.m_Failure = "decrypt: " + fg_Std(Client.f_GetErrorText());
					return Result;
				}
				CBinaryStreamMemoryPtr Stream(Plain.f_GetArray(), Plain.f_GetLen());
				CStr Name;
				CPacketBytes Key;
				Stream.f_ReadStr(Name);
				Stream.f_ReadBytes(Key);
				Result.m_Name = fg_Std(Name);
				Result.m_Key = fg_Std(Key);
				return Result;
			}
			// A continue answer: the client's next token goes back as a continue, or as the final one
			// when the client's context is complete.
			int32_t NextType = Client.f_GetState() == CWinSSPIContext::mc_StateClientComplete ? EMessageType_Final : EMessageType_Continue;
			Answers = fSend(fg_TokenPacket(NextType, _Id, fg_Std(Next)));
		}
		Result.m_Failure = "no end after 8 rounds";
		return Result;
	}
}
