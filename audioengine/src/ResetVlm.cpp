#include "ResetVlm.h"

// Without a mixer there is no system volume to read.
CResetVlm::CResetVlm() = default;

// Nothing was saved, so nothing is written back.
CResetVlm::~CResetVlm() {
    if (m_bSaved) {
        m_bSaved = false;
        m_dwVolume = 0;
    }
}
