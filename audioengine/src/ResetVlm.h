// The system output volume, saved when the library loads and put back when
// the process ends, so that the engine leaves it as it found it. The SDL
// device layer has no system mixer: there is nothing to save or to put back,
// and a decoder's volume is applied as its own gain instead.
#pragma once

#include <cstdint>

class CResetVlm {
public:
    CResetVlm();
    virtual ~CResetVlm();
    CResetVlm(const CResetVlm&) = delete;
    CResetVlm& operator=(const CResetVlm&) = delete;

    bool Saved() const { return m_bSaved; }

private:
    uint32_t m_dwVolume = 0;
    bool m_bSaved = false;
};
