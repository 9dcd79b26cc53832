// qlixhost as a child process: lines to its standard input, the lines of its
// standard output collected as they come.
#pragma once

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Wait.h"

namespace hosttest {

class HostProcess {
public:
    // args after the program; env entries "NAME=value" added to the environment.
    HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> all{QLIXHOST_PATH};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        inFd_ = in[1];
        outFd_ = out[0];
        reader_ = std::thread([this] { Read(); });
    }
    ~HostProcess() {
        CloseInput();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (outFd_ >= 0) close(outFd_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(inFd_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    void CloseInput() {
        if (inFd_ >= 0) {
            close(inFd_);
            inFd_ = -1;
        }
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // Every line parsed; a line that is not JSON is kept as a string value.
    std::vector<Json::Value> Values() {
        std::vector<Json::Value> out;
        for (const std::string& l : Lines()) {
            Json::Value v;
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            if (!r->parse(l.data(), l.data() + l.size(), &v, nullptr)) v = Json::Value(l);
            out.push_back(v);
        }
        return out;
    }
    // The answer line with this id, waiting for it.
    std::optional<Json::Value> Answer(int id, std::chrono::milliseconds bound = testsupport::kWaitBound) {
        std::optional<Json::Value> found;
        testsupport::WaitUntil(
            [&] {
                for (const Json::Value& v : Values()) {
                    if (v.isObject() && v.isMember("id") && v["id"].isInt() && v["id"].asInt() == id) {
                        found = v;
                        return true;
                    }
                }
                return false;
            },
            bound);
        return found;
    }

    // The exit status, waiting up to the bound; -1 when it did not end.
    int Wait(std::chrono::milliseconds bound = testsupport::kWaitBound) {
        if (exited_) return status_;
        int status = 0;
        if (!testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) return -1;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    void Read() {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(outFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            partial.append(buf, size_t(n));
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    int inFd_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Sends one line and waits for its answer.
inline Json::Value Call(HostProcess& host, int id, const std::string& body,
                        std::chrono::milliseconds bound = testsupport::kWaitBound) {
    host.Send("{\"id\":" + std::to_string(id) + "," + body + "}");
    const std::optional<Json::Value> answer = host.Answer(id, bound);
    return answer ? *answer : Json::Value("no answer");
}

// A text as a JSON string.
inline std::string Quoted(const std::string& text) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, Json::Value(text));
}

// The arguments of a call that names the server: trans_no, ip, port, parEx.
inline std::string ServerArgs(int trans, int port, const std::string& par) {
    return "[" + std::to_string(trans) + ",\"127.0.0.1\"," + std::to_string(port) + "," + Quoted(par) + "]";
}

}  // namespace hosttest
