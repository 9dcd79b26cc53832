// Issues asynchronous reads on a handler's stream socket.
#pragma once

#include "networklib/MyAsyncOperation.h"

class CMyAsyncReadResult;
class CMyMessageBlock;

class CMyAsyncReadStreamDelegate : public CMyAsyncOperation {
public:
    // Starts one read of min(bytes, block.Space()) bytes into the block's write
    // position; its completion arrives through the proactor. 0 when started; -1
    // when nothing could be started (nothing to read into, not opened or closed,
    // proactor closed, a read already outstanding on the handle, handle not
    // usable). The block must outlive the completion and stay untouched until it.
    int ReadStream(CMyMessageBlock& block, int bytes);

private:
    // Issues the read for an existing result; 0 or -1 as ReadStream (the result
    // stays the caller's on -1).
    int ReadData(CMyAsyncReadResult* result);
};
