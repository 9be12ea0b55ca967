#include "authintegration/program/service.h"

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

void CVXAuthIntegration_Service::f_DeleteIntegration()
{
	if (!m_pIntegration)
		return;
	NAuthIntegration::CIntegrationObject *pIntegration = m_pIntegration;
	m_pIntegration = nullptr;
	pIntegration->f_DeleteThis();
}
