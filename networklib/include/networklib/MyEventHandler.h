// Base of everything that reacts to input, output or a timer.
#pragma once

class CMyEventHandler {
public:
    virtual ~CMyEventHandler();
    virtual int HandleInput();                // 0
    virtual int HandleOupput();               // 0
    virtual int HandleTimeout(void* arg);     // arg as given when the timer was added; 0

protected:
    CMyEventHandler() = default;
    CMyEventHandler(const CMyEventHandler&) = default;
    CMyEventHandler& operator=(const CMyEventHandler&) = default;
};
