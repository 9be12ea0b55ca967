#pragma once

// The program's concrete service: its four operations create, pause, resume and delete the
// integration object, which the factory given at construction builds.
//
// Stop first ends the worker and only then deletes the object, so that a stop the host finds overdue
// can still have the object log it while the worker hangs (the object is not deleted under it).

#include "appobjects/service/service.h"
#include "authintegration/program/integration_object.h"

class CVXAuthIntegration_Service final : public CQEService
{
public:
	// Fixed texts: the registration and the usage text name them.
	static constexpr char const *mc_pServiceName = "KVXAuthInt";
	static constexpr char const *mc_pDisplayName = "Corvane Authorization Integration Services";
	static constexpr char const *mc_pDescription = "Manages Corvane authorization integration services";

	CVXAuthIntegration_Service(NAuthIntegration::FIntegrationFactory _fFactory, NAuthIntegration::CIntegrationContext const &_Context);
	~CVXAuthIntegration_Service();

	// Creates the integration object (unless one exists) and starts its worker unless it runs; true.
	bool f_Start() override;
	// Deletes the integration object, which winds its worker down.
	void f_Stop() override;
	// With a running worker: requests its stop and waits for its end.
	void f_Pause() override;
	// With a worker that does not run: starts it again, so that it rereads its settings.
	void f_Resume() override;
	// The object being deleted logs that its worker did not stop in time.
	void f_OnStopOverdue(uint32_t _Waited) override;

	NAuthIntegration::CIntegrationObject *f_GetIntegration() const noexcept
	{
		return m_pIntegration;
	}
	void f_DeleteIntegration();

private:
	NAuthIntegration::FIntegrationFactory m_fFactory;
	NAuthIntegration::CIntegrationContext m_Context;
	NAuthIntegration::CIntegrationObject *m_pIntegration = nullptr;
	// The object whose worker f_DeleteIntegration is stopping; it is not deleted while the lock is held.
	NVel::NThread::CMutual m_DeleteLock;
	NAuthIntegration::CIntegrationObject *m_pStopping = nullptr;
};
