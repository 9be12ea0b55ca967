/*
 * Keeps one integration object for the service: start builds it on demand, pause and resume stop
 * and restart its worker, stop and destruction delete it. Deletion moves the object from
 * m_pIntegration to m_pStopping under m_DeleteLock. An overdue notice from another thread can thus
 * still reach it.
 */
#include "authintegration/program/service.h"

#include "vel/format/format.h"

namespace
{
	// Fixed text: administrators search the log for it.
	constexpr char const *mc_pStopOverdue = "The integration did not stop within {} seconds of the stop request; the service reports itself stopped and "
											"ends its process.";
}

CVXAuthIntegration_Service::CVXAuthIntegration_Service(NAuthIntegration::FIntegrationFactory _fFactory, NAuthIntegration::CIntegrationContext const &_Context)
	: CQEService(CStr(mc_pServiceName), CStr(mc_pDisplayName), CStr(mc_pDescription), CDependencies())
	, m_fFactory(_fFactory)
	, m_Context(_Context)
{
}

CVXAuthIntegration_Service::~CVXAuthIntegration_Service()
{
	f_DeleteIntegration();
}

bool CVXAuthIntegration_Service::f_Start()
{
	if (!m_pIntegration)
		m_pIntegration = m_fFactory(m_Context);
	// After a pause the object is still there with its worker ended, so a start reuses it.
	if (m_pIntegration->f_GetState() != NVel::NThread::CThread::EState_Running)
		m_pIntegration->f_Start(NVel::NThread::CThread::mc_PriorityNormal, NAuthIntegration::CIntegrationObject::mc_StackSize);
	return true;
}

void CVXAuthIntegration_Service::f_Stop()
{
	f_DeleteIntegration();
}

void CVXAuthIntegration_Service::f_Pause()
{
	if (m_pIntegration && m_pIntegration->f_GetState() == NVel::NThread::CThread::EState_Running)
		m_pIntegration->f_Stop(true);
}

void CVXAuthIntegration_Service::f_Resume()
{
	if (m_pIntegration && m_pIntegration->f_GetState() != NVel::NThread::CThread::EState_Running)
		m_pIntegration->f_Start(NVel::NThread::CThread::mc_PriorityNormal, NAuthIntegration::CIntegrationObject::mc_StackSize);
}

void CVXAuthIntegration_Service::f_OnStopOverdue(uint32_t _Waited)
{
	NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pStopOverdue);
	// Milliseconds to whole seconds, rounded down: 61500 gives 61.
	uint32_t Seconds = _Waited / 1000;
	Format.f_AddArgument(Seconds);
	CStr Text = Format.f_GetStr();
	// Held through the call below: f_DeleteIntegration needs this lock to clear m_pStopping before
	// it deletes.
	NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_DeleteLock);
	if (m_pStopping)
		m_pStopping->f_OnStopOverdue(Text);
}

void CVXAuthIntegration_Service::f_DeleteIntegration()
{
	NAuthIntegration::CIntegrationObject *pIntegration;
	{
		NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_DeleteLock);
		pIntegration = m_pIntegration;
		if (!pIntegration)
			return;
		// A later call, such as the destructor's after f_Stop, finds null and returns.
		m_pIntegration = nullptr;
		m_pStopping = pIntegration;
	}
	// Waits without the lock, or f_OnStopOverdue would block while the worker hangs.
	pIntegration->f_Stop(true);
	{
		NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_DeleteLock);
		m_pStopping = nullptr;
	}
	pIntegration->f_DeleteThis();
}
