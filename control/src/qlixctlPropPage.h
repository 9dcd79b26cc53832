// The control's property page: an empty general page, there to be registered
// and created as the control's class description promises.
#pragma once

#include "automation/ServerModule.h"
#include "automation/Unknown.h"

class CqlixctlPropPage final : public automation::IUnknown {
public:
    static CqlixctlPropPage* Create(automation::CServerModule* module);

    automation::HRESULT QueryInterface(const automation::CGuid& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

private:
    explicit CqlixctlPropPage(automation::CServerModule* module);
    ~CqlixctlPropPage() override;

    automation::CRefCount m_refs;
    automation::CServerModule* m_pModule;
};
