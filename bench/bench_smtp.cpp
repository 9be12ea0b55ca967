#include "bench_runner.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "appobjects/smtp/smtp_mailer.h"
#include "appobjects/smtp/smtp_mime.h"
#include "testenv/peer_process.h"
#include "testenv/smtp_server_peer.h"
#include "testenv/temp_folder.h"

using NVel::mint;
using NVel::NQE::CQEEmailSMTP;
using NVel::NStr::CStr;
using NVelTest::CPeerProcess;

namespace
{
	constexpr int c_nMails = 1000;

	// A report mail as the integration writes them: a heading, coloured paragraphs, a link line.
	CQEEmailSMTP::CMessage fg_Report(int _Index)
	{
		CQEEmailSMTP::CMessage Message;
		Message.f_AddHeading(CStr(("Synchronisation report " + std::to_string(_Index)).c_str()), CStr(CQEEmailSMTP::CMessage::mc_pColourNote));
		Message.f_AddParagraph(CStr("LDAP server ldap://dc1.example.test: 1,204 users read, 3 groups changed.\nNo errors."),
			CStr(CQEEmailSMTP::CMessage::mc_pColourSuccess));
		Message.f_AddParagraph(CStr("User \"j.smith\" could not be paired: two accounts <j.smith@example.test> match."),
			CStr(CQEEmailSMTP::CMessage::mc_pColourFailure));
		Message.f_AddLinkLines(CStr("Details: https://server.example.test/reports?id=42&view=full"));
		return Message;
	}
}

// 1,000 queued report mails delivered to the local server, against Python's smtplib sending the
// same messages over one connection to the same server (which accepts and discards them).
VEL_BENCH(smtp_report_mails)
{
	NVelTest::CTempFolder Folder;
	std::string FolderUnix = CPeerProcess::fs_ToUnixPath(Folder.f_Windows());
	// The server binds port 0 itself.
	std::vector<int> Ports{0};
	std::string Error;
	std::unique_ptr<CPeerProcess> pServer = CPeerProcess::fs_StartListening(
		[&](std::vector<int> const &_Ports) {
			return std::make_unique<CPeerProcess>("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/smtp_peer.py --port "
				+ std::to_string(_Ports[0]) + " --mode plain --discard --out " + FolderUnix);
		},
		Ports, false, 20.0, Error);
	if (!pServer)
	{
		NVelBench::fg_Fail("smtp: the server did not start: %s\n", Error.c_str());
		return;
	}
	int Port = Ports[0];

	// Ours: queue all, then wait until the mailer has delivered them.
	CQEEmailSMTP::CSettings Settings;
	Settings.m_ServerHost = "127.0.0.1";
	Settings.m_ServerPort = Port;
	Settings.m_SenderName = "Integration Service";
	Settings.m_SenderAddress = "service@example.test";
	double Ours = 0.0;
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetSettings(Settings);
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < c_nMails; ++i)
			Mailer.f_SendMail(CStr("Administrator"), CStr("admin@example.test"), CStr(("Report " + std::to_string(i)).c_str()), fg_Report(i), 0);
		if (!Mailer.f_WaitForQueue(600.0))
			NVelBench::fg_Fail("smtp: the mailer did not finish\n");
		Ours = (NVelBench::fg_Now() - Start) / c_nMails;
	}

	// Theirs: the same messages as our mailer composes them, sent by smtplib.
	std::string Messages;
	for (int i = 0; i < c_nMails; ++i)
	{
		NVel::NQE::NSMTP::CMessageHeaders Headers;
		Headers.m_SenderName = Settings.m_SenderName;
		Headers.m_SenderAddress = Settings.m_SenderAddress;
		Headers.m_RecipientName = "Administrator";
		Headers.m_RecipientAddress = "admin@example.test";
		Headers.m_Subject = CStr(("Report " + std::to_string(i)).c_str());
		Headers.m_DateLine = NVel::NQE::NSMTP::fg_GetDateLineNow();
		CStr Text = NVel::NQE::NSMTP::fg_BuildMessageText(Headers, NVel::NQE::NSMTP::fg_BuildMimeBody(fg_Report(i)));
		Messages += std::to_string(Text.f_GetLen()) + "\n";
		Messages.append(Text.f_GetStr(), size_t(Text.f_GetLen()));
	}
	FILE *pFile = _wfopen(Folder.f_WindowsOf("messages.bin").c_str(), L"wb");
	fwrite(Messages.data(), 1, Messages.size(), pFile);
	fclose(pFile);
	{
		CPeerProcess Client("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/smtp_send_bench.py --port " + std::to_string(Port)
			+ " --in " + FolderUnix + "/messages.bin --result " + FolderUnix + "/result.txt --sender service@example.test --recipient admin@example.test");
		Client.f_WaitExit(600.0);
	}
	std::string Result = CPeerProcess::fs_ReadFile(Folder.f_WindowsOf("result.txt")).value_or(std::string());
	int nSent = 0;
	double Seconds = 0.0;
	if (std::sscanf(Result.c_str(), "%d %lf", &nSent, &Seconds) != 2 || nSent != c_nMails)
	{
		NVelBench::fg_Fail("smtp: smtplib gave no result\n");
		return;
	}
	double Theirs = Seconds / c_nMails;
	NVelBench::fg_Report("1000 queued report mails, per mail", Ours, "python smtplib", Theirs);
	NVelBench::fg_Note("ours, mails per second", 1.0 / Ours, "mails/s");
	NVelBench::fg_Note("smtplib, mails per second", 1.0 / Theirs, "mails/s");
}
