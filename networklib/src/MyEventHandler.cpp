/*
 * Default input, output and timeout callbacks; each does nothing and returns 0.
 */
#include "networklib/MyEventHandler.h"

CMyEventHandler::~CMyEventHandler() = default;

int CMyEventHandler::HandleInput() {
    return 0;
}

int CMyEventHandler::HandleOupput() {
    return 0;
}

int CMyEventHandler::HandleTimeout(void* /*arg*/) {
    return 0;
}
