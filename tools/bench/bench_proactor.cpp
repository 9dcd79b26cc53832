// Receive throughput on loopback: reads through the proactor (reads into a
// message block, the next read issued from the handler, as the media library
// does with 128 KiB) against a plain blocking recv() loop of the same read size,
// with the same sender, same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "networklib/MyAsyncHandler.h"
#include "networklib/MyAsyncReadResult.h"
#include "networklib/MyAsyncReadStreamDelegate.h"
#include "networklib/MyMessageBlock.h"
#include "networklib/MyProactor.h"

namespace {

// 64 MiB per iteration; a new connection carries each iteration's bytes.
constexpr size_t kTransfer = 64u << 20;  // bytes per iteration
constexpr size_t kSendChunk = 64u << 10;

// A connected loopback pair: {receiver, sender}; -1s when it cannot be made.
std::pair<int, int> LoopbackPair() {
    // The address has port 0, so the system picks one; getsockname reads it back for the connect.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listener);
        return {-1, -1};
    }
    int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(sender);
        ::close(listener);
        return {-1, -1};
    }
    int receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {receiver, sender};
}

// Writes kTransfer bytes, then closes its end.
std::thread StartSender(int fd) {
    // Closing the socket after the last byte lets the receiver see end of stream; a failed send
    // stops early and leads to a short transfer.
    return std::thread([fd] {
        std::vector<char> chunk(kSendChunk, 'x');
        size_t sent = 0;
        while (sent < kTransfer) {
            ssize_t n = ::send(fd, chunk.data(), std::min(kSendChunk, kTransfer - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        ::close(fd);
    });
}

void BM_BlockingRecv(benchmark::State& state) {
    std::vector<char> buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Setting up the connection and the sender thread falls inside the timed loop.
        auto [rx, tx] = LoopbackPair();
        if (rx < 0) {
            state.SkipWithError("no loopback connection");
            return;
        }
        std::thread sender = StartSender(tx);
        size_t got = 0;
        for (;;) {
            ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        sender.join();
        ::close(rx);
        // A short count ends the benchmark with an error instead of reporting throughput.
        if (got != kTransfer) {
            state.SkipWithError("short transfer");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// Counts what arrives and asks for the next read until the peer closes.
class Reader : public CMyAsyncHandler {
public:
    // One message block of readSize bytes is reused for every read; it is released in the
    // destructor.
    Reader(int fd, CMyProactor* proactor, int readSize)
        : fd_(fd), readSize_(readSize), block_(new CMyMessageBlock(readSize)) {
        op_.Open(this, nullptr, proactor);
    }
    ~Reader() override { block_->Release(); }
    MY_HANDLE GetHandle() override { return fd_; }
    // Issues the first read; every later read is issued from the handler, so at most one read is
    // outstanding.
    int Start() { return op_.ReadStream(*block_, readSize_); }

    // A successful read of some bytes resets the block and issues the next read; a failure, zero
    // bytes at end of stream or a failed reissue marks the reader done.
    void HandleReadStream(CMyAsyncReadResult* r) override {
        if (r->GetSuccess() != 0 && r->GetBytesTransferred() > 0) {
            got_ += static_cast<size_t>(r->GetBytesTransferred());
            block_->Reset();
            if (op_.ReadStream(*block_, readSize_) == 0) {
                return;
            }
        }
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        cv_.notify_all();
    }
    // got_ is written only by the handler before done_ is set under the lock, so it is read here
    // after the wait.
    size_t Wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return done_; });
        return got_;
    }

private:
    int fd_;
    int readSize_;
    CMyMessageBlock* block_;
    CMyAsyncReadStreamDelegate op_;
    size_t got_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
};

void BM_ProactorRecv(benchmark::State& state) {
    // Arguments are the number of event threads and the read size.
    const int threadCount = static_cast<int>(state.range(0));
    const int readSize = static_cast<int>(state.range(1));
    CMyProactor proactor(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        // Each thread keeps handling events until HandleEvents returns -1; the threads are joined
        // after Close.
        threads.emplace_back([&] {
            while (proactor.HandleEvents() != -1) {
            }
        });
    }
    bool ok = true;
    for (auto _ : state) {
        auto [rx, tx] = LoopbackPair();
        if (rx < 0) {
            ok = false;
            state.SkipWithError("no loopback connection");
            break;
        }
        // A new reader and connection each iteration; the reader lives until after Wait returns.
        Reader reader(rx, &proactor, readSize);
        std::thread sender = StartSender(tx);
        // When the first read cannot be issued nothing is received and the iteration counts as a
        // short transfer.
        size_t got = reader.Start() == 0 ? reader.Wait() : 0;
        sender.join();
        ::close(rx);
        if (got != kTransfer) {
            ok = false;
            state.SkipWithError("short transfer");
            break;
        }
    }
    proactor.Close();
    for (auto& t : threads) {
        t.join();
    }
    // Throughput is reported only when every iteration received all its bytes.
    if (ok) {
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
    }
}

// Arguments: read size; proactor threads and read size.
BENCHMARK(BM_BlockingRecv)->Arg(4096)->Arg(131072)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProactorRecv)
    ->Args({1, 4096})
    ->Args({1, 131072})
    ->Args({2, 131072})
    ->Args({4, 131072})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
