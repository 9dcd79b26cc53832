/*
 * Hosts m_options.controls instances of the qlixctl control in one window and drives them from a
 * JSON script read line by line. Start creates the window, makes each control through the class
 * factory, advises an event sink and activates it in place; Run then alternates pumping window
 * messages with handling one script line. A "call" line becomes an IDispatch invocation, and a
 * "host" line becomes a command such as screenshot, click or wait. Every answer and every fired
 * event is written to m_out as one flushed JSON line, and events are also remembered so that a
 * later wait can claim them.
 */
#include "ScriptHost.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

#include "JsonLine.h"
#include "LineSource.h"
#include "PngWriter.h"
#include "automation/ClassFactory.h"
#include "platform/Presenter.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "qlixctl/qlixctl.h"

using namespace automation;
using Clock = std::chrono::steady_clock;

namespace {

// Set by RequestStop from any thread; Run and PumpUntil check it between messages.
std::atomic<bool> g_stop{false};

// Beyond this count the oldest events are dropped from m_events, claimed or not.
constexpr size_t kEventMemory = 10000;       // events kept for "wait"
constexpr int64_t kLongestPauseMs = 600000;  // sleep and wait

// Formats only the low 32 bits, so -1 prints as 0xFFFFFFFF.
std::string Hex(int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(uint32_t(value)));
    return text;
}

// Any other variant type becomes JSON null.
Json::Value ToJson(const CVariant& v) {
    switch (v.Type()) {
        case VT_I4: return Json::Value(v.AsI4());
        case VT_UI2: return Json::Value(Json::UInt(v.AsUI2()));
        case VT_UI4: return Json::Value(Json::UInt(v.AsUI4()));
        case VT_BSTR: return Json::Value(v.Utf8());
        default: return Json::Value();
    }
}

// A script argument: integers within 32 bits (signed, or unsigned above), strings.
bool ToVariant(const Json::Value& v, CVariant* out) {
    if (v.isString()) {
        *out = CVariant::BstrUtf8(v.asString());
        return true;
    }
    // Signed is tried first, so only 2147483648..4294967295 become UI4; fractions, booleans, null,
    // arrays, objects and wider integers are refused.
    if (v.isInt()) {
        *out = CVariant::I4(v.asInt());
        return true;
    }
    if (v.isUInt()) {
        *out = CVariant::UI4(v.asUInt());
        return true;
    }
    return false;
}

// Names the kinds ToVariant refuses; strings and 32-bit integers never reach it, so the default
// case covers integers outside both 32-bit ranges.
const char* JsonKind(const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue: return "null";
        case Json::booleanValue: return "a truth value";
        case Json::realValue: return "a fraction";
        case Json::arrayValue: return "an array";
        case Json::objectValue: return "an object";
        default: return "an integer beyond 32 bits";
    }
}

// An integer argument in [low, high].
bool IntArg(const Json::Value& args, unsigned index, int64_t low, int64_t high, int64_t* out) {
    // Also false for a missing index, a fraction or a string; the range includes both ends.
    if (!args.isArray() || index >= args.size()) return false;
    const Json::Value& v = args[index];
    if (!v.isInt64()) return false;
    const int64_t value = v.asInt64();
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// A message type: an integer, or a string in decimal or 0x hex.
bool MsgTypeArg(const Json::Value& v, int64_t* out) {
    if (v.isInt64()) {
        *out = v.asInt64();
        return true;
    }
    if (!v.isString()) return false;
    const std::string text = v.asString();
    if (text.empty()) return false;
    char* end = nullptr;
    // Base 0 lets strtoll accept decimal, 0x hex or leading-0 octal; any trailing character, even
    // a space, rejects the text.
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return false;
    *out = value;
    return true;
}

}  // namespace

void CScriptHost::RequestStop() { g_stop.store(true); }

CScriptHost::CScriptHost(const HostOptions& options, FILE* out) : m_options(options), m_out(out) {}

CScriptHost::~CScriptHost() { Shutdown(); }

// Each event of control m_nIndex goes to OnEvent and is always reported as handled.
HRESULT CScriptHost::CControlSink::Invoke(DISPID dispid, const std::vector<CVariant>& args) {
    m_pHost->OnEvent(m_nIndex, dispid, args);
    return S_OK;
}

bool CScriptHost::Start(std::string* error) {
    platform::EnsureMessageQueue();
    platform::Desktop& desktop = platform::Desktop::instance();
    // The desktop only grows here, to at least the requested window size, and is never shrunk.
    if (m_options.width > desktop.width() || m_options.height > desktop.height()) {
        desktop.resize(std::max(m_options.width, desktop.width()), std::max(m_options.height, desktop.height()));
    }
    platform::WindowDesc desc;
    desc.title = "qlixhost";
    desc.rect = platform::Rect{0, 0, m_options.width, m_options.height};
    // Only WM_SIZE is acted on, by laying the controls out again; every message returns 0.
    desc.proc = [this](platform::HWND, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
        if (message == platform::WM_SIZE) Layout();
        return 0;
    };
    m_hHost = platform::CreateWindow(desc);
    if (m_hHost == nullptr) {
        *error = "cannot create the host window";
        return false;
    }
    // The client area is black before any control draws.
    platform::WindowFillRect(m_hHost, platform::GetClientRect(m_hHost), platform::RGB(0, 0, 0));

    CComPtr<IClassFactory> factory;
    {
        void* raw = nullptr;
        // The class factory is obtained directly through DllGetClassObject.
        const HRESULT hr = DllGetClassObject(&qlixctl::CLSID_qlixctl, &IID_IClassFactory, &raw);
        if (Failed(hr)) {
            *error = std::string("no class object for the control: ") + ResultName(hr);
            return false;
        }
        factory.Attach(static_cast<IClassFactory*>(raw));
    }
    // Each control is created, its event connection point found, a sink carrying its index
    // advised, and its in-place interface taken; the first failing step ends Start with that
    // HRESULT's name in *error.
    for (int i = 0; i < m_options.controls; ++i) {
        CHosted hosted;
        void* raw = nullptr;
        HRESULT hr = factory->CreateInstance(nullptr, IID_IDispatch, &raw);
        if (Failed(hr)) {
            *error = std::string("cannot create control ") + std::to_string(i) + ": " + ResultName(hr);
            return false;
        }
        hosted.dispatch.Attach(static_cast<IDispatch*>(raw));
        CComPtr<IConnectionPointContainer> container;
        hr = QueryInto(hosted.dispatch.get(), IID_IConnectionPointContainer, &container);
        if (Succeeded(hr)) hr = container->FindConnectionPoint(qlixctl::DIID__DqlixctlEvents, &hosted.point);
        hosted.sink = std::make_unique<CControlSink>(this, i);
        if (Succeeded(hr)) hr = hosted.point->Advise(hosted.sink.get(), &hosted.cookie);
        if (Succeeded(hr)) hr = QueryInto(hosted.dispatch.get(), IID_IInPlaceObject, &hosted.inPlace);
        if (Failed(hr)) {
            *error = std::string("control ") + std::to_string(i) + ": " + ResultName(hr);
            return false;
        }
        // Stored before activation, so a control whose activation fails is still deactivated and
        // unadvised by Shutdown.
        m_controls.push_back(std::move(hosted));
        // Advised before it has a window, so its first events are not lost.
        hr = m_controls.back().inPlace->InPlaceActivate(m_hHost, ControlRect(i));
        if (Failed(hr)) {
            *error = std::string("cannot put control ") + std::to_string(i) + " in the window: " + ResultName(hr);
            return false;
        }
    }
    // A presenter that fails to start is not an error: the host keeps running headless and
    // explains why on stderr.
    if (m_options.window) {
        platform::PresenterOptions presenter;
        presenter.window = m_hHost;
        presenter.caption = "qlixhost";
        std::string why;
        m_bPresenter = platform::StartPresenter(presenter, &why);
        if (!m_bPresenter) std::fprintf(stderr, "qlixhost: no window shown, running headless: %s\n", why.c_str());
    }
    return true;
}

// Splits the client width into side-by-side strips of full height; with 800 pixels and 3 controls
// the strips are 0..266, 266..533 and 533..800. n is at least 1, so a zero count cannot divide by
// zero.
platform::Rect CScriptHost::ControlRect(int index) const {
    const platform::Rect client = platform::GetClientRect(m_hHost);
    const int n = std::max(1, int(m_options.controls));
    return platform::Rect{client.width() * index / n, 0, client.width() * (index + 1) / n, client.height()};
}

// Controls without an in-place interface are skipped.
void CScriptHost::Layout() {
    for (size_t i = 0; i < m_controls.size(); ++i) {
        if (m_controls[i].inPlace) m_controls[i].inPlace->SetObjectRects(ControlRect(int(i)));
    }
}

// The line source wakes this thread when lines arrive, and WaitMessage(100) also returns after 100
// ms so that quit and stop are rechecked. One line is handled per pass after pending messages are
// pumped, and the loop ends on quit, on stop, or once input has ended and every line was handled.
int CScriptHost::Run(int inputFd) {
    CLineSource source(inputFd, platform::GetCurrentThreadId());
    while (!m_bQuit && !g_stop.load()) {
        PumpPending();
        if (std::optional<std::string> line = source.Take()) {
            HandleLine(*line);
            continue;
        }
        if (source.Finished()) break;
        platform::WaitMessage(100);
    }
    Shutdown();
    return m_nExitCode;
}

void CScriptHost::PumpPending() {
    platform::MSG msg;
    // Dispatches queued messages until none is left, never blocking.
    while (platform::PeekMessage(&msg, true)) {
        platform::DispatchMessage(&msg);
    }
}

// pred is checked after each pump, so a pred already true returns at once, and a null pred just
// pumps until the deadline. Each wait is at most 50 ms, so with 120 ms left it waits 50. Returns
// false on deadline or stop.
bool CScriptHost::PumpUntil(Clock::time_point deadline, const std::function<bool()>& pred) {
    for (;;) {
        PumpPending();
        if (pred && pred()) return true;
        const auto now = Clock::now();
        if (now >= deadline || g_stop.load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        platform::WaitMessage(uint32_t(std::min<int64_t>(left, 50)));
    }
}

// Called by both Run and the destructor; the cleared list, the null window and the reset flag
// leave a second call only the flush.
void CScriptHost::Shutdown() {
    for (CHosted& c : m_controls) {
        // Events the control still fires while it ends are written too.
        if (c.inPlace) c.inPlace->InPlaceDeactivate();
        if (c.point && c.cookie) c.point->Unadvise(c.cookie);
        c.inPlace.Reset();
        c.dispatch.Reset();
    }
    m_controls.clear();
    if (m_hHost) {
        platform::DestroyWindow(m_hHost);
        m_hHost = nullptr;
    }
    // StopPresenter runs only if StartPresenter succeeded.
    if (m_bPresenter) {
        platform::StopPresenter();
        m_bPresenter = false;
    }
    std::fflush(m_out);
}

// ---------------------------------------------------------------- output

void CScriptHost::Emit(const std::string& text) {
    // Flushed at once so a reader at the other end of m_out sees each line when it is written.
    std::fwrite(text.data(), 1, text.size(), m_out);
    std::fflush(m_out);
}

void CScriptHost::Answer(const Json::Value& id, const Json::Value& result) {
    // id is echoed as given, or null when the line had none.
    Emit(CJsonLine().Add("id", id).Add("result", result).Text());
}

void CScriptHost::Fail(const Json::Value& id, const std::string& message) {
    Emit(CJsonLine().Add("id", id).Add("error", message).Text());
}

// The event line is written first and then remembered for Wait; msgType is the first argument read
// as I4, or 0 for an event without arguments.
void CScriptHost::OnEvent(int control, DISPID dispid, const std::vector<CVariant>& args) {
    Json::Value list(Json::arrayValue);
    for (const CVariant& a : args) list.append(ToJson(a));
    // Any dispid other than IntDataNotify is reported under the generic name "event".
    const char* name = dispid == qlixctl::DISPID_IntDataNotify ? "IntDataNotify" : "event";
    Emit(CJsonLine().Add("event", name).Add("control", control).Add("args", list).Text());
    CEventRecord record;
    record.control = control;
    record.msgType = args.empty() ? 0 : int64_t(args[0].AsI4());
    record.args = list;
    // Once more than kEventMemory records are held, the oldest go first.
    m_events.push_back(std::move(record));
    while (m_events.size() > kEventMemory) m_events.pop_front();
}

// ---------------------------------------------------------------- lines

void CScriptHost::HandleLine(const std::string& line) {
    // Lines of only spaces, tabs and carriage returns are skipped without any answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank lines are no calls
    Json::Value root;
    bool parsed = false;
    // A reader exception is treated like a parse failure, so one bad line does not end the host.
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string why;
        parsed = reader->parse(line.data(), line.data() + line.size(), &root, &why);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || !root.isObject()) {
        // No id can be read from a bad line, so the error carries a null id and at most the line's
        // first 200 characters.
        Fail(Json::Value(), "bad JSON line: " + line.substr(0, 200));
        return;
    }
    const Json::Value id = root.isMember("id") ? root["id"] : Json::Value();
    // "call" is checked before "host", so a line with both is a call.
    if (root.isMember("call")) {
        HandleCall(id, root);
    } else if (root.isMember("host")) {
        HandleHost(id, root);
    } else {
        Fail(id, "a line needs \"call\" or \"host\"");
    }
}

void CScriptHost::HandleCall(const Json::Value& id, const Json::Value& line) {
    const Json::Value& call = line["call"];
    if (!call.isString()) {
        Fail(id, "\"call\" must be a method or property name");
        return;
    }
    const std::string name = call.asString();
    int64_t index = 0;
    // Without "control" the call goes to control 0.
    if (line.isMember("control")) {
        const Json::Value& k = line["control"];
        // The control must be an integer index into m_controls; fractions and strings are refused.
        if (!k.isInt64() || k.asInt64() < 0 || k.asInt64() >= int64_t(m_controls.size())) {
            Fail(id, "no control " + CJsonLine::Compact(k) + " (controls 0.." + std::to_string(m_controls.size() - 1) +
                         ")");
            return;
        }
        index = k.asInt64();
    }
    const Json::Value args = line.isMember("args") ? line["args"] : Json::Value(Json::arrayValue);
    if (!args.isArray()) {
        Fail(id, "\"args\" must be an array");
        return;
    }
    IDispatch* target = m_controls[size_t(index)].dispatch.get();
    DISPID dispid = 0;
    // The name is resolved before the arguments are converted, so an unknown name is reported even
    // when its arguments are bad.
    if (Failed(target->GetIDsOfNames(name, &dispid))) {
        Fail(id, "unknown call: " + name);
        return;
    }
    std::vector<CVariant> values;
    for (Json::ArrayIndex i = 0; i < args.size(); ++i) {
        CVariant v;
        if (!ToVariant(args[i], &v)) {
            Fail(id, "argument " + std::to_string(i + 1) + " of " + name + " is " + JsonKind(args[i]) +
                         ": only integers and strings are passed");
            return;
        }
        values.push_back(std::move(v));
    }
    // A property is read with its index alone and written with the value after it.
    const CTypeInfo* info = nullptr;
    // Without type information the flags stay DISPATCH_METHOD and no member is known for the error
    // messages.
    target->GetTypeInfo(&info);
    uint16_t flags = DISPATCH_METHOD;
    const CMemberDesc* member = info ? info->Find(dispid, MemberKind::Method) : nullptr;
    if (member == nullptr && info) {
        const CMemberDesc* put = info->Find(dispid, MemberKind::PropertyPut);
        const CMemberDesc* get = info->Find(dispid, MemberKind::PropertyGet);
        // The property is written when its put takes as many parameters as were given, and read
        // otherwise; with a put taking an index and a value, two arguments write and one reads.
        if (put && values.size() == put->params.size()) {
            flags = DISPATCH_PROPERTYPUT;
            member = put;
        } else {
            flags = DISPATCH_PROPERTYGET;
            member = get;
        }
    }
    CVariant result;
    uint32_t argErr = 0;
    // argErr is used below as the zero-based position of the rejected argument.
    const HRESULT hr = target->Invoke(dispid, flags, values, &result, &argErr);
    if (Succeeded(hr)) {
        Answer(id, ToJson(result));
        return;
    }
    std::string message = name + ": " + ResultName(hr);
    // Type and range errors name the argument one-based, with its declared type, when argErr falls
    // within the member's parameters; a count error states the expected count; any other failure
    // keeps the HRESULT's name.
    if (member && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && argErr < member->params.size()) {
        const CParamDesc& p = member->params[argErr];
        message = "argument " + std::to_string(argErr + 1) + " (" + p.name + ") of " + name +
                  (hr == DISP_E_OVERFLOW ? " is out of range for " : " must be ") + VarTypeName(p.type);
    } else if (member && hr == DISP_E_BADPARAMCOUNT) {
        message = name + " takes " + std::to_string(member->params.size()) + " argument" +
                  (member->params.size() == 1 ? "" : "s") + ", got " + std::to_string(values.size());
    }
    Fail(id, message);
}

void CScriptHost::HandleHost(const Json::Value& id, const Json::Value& line) {
    const Json::Value& host = line["host"];
    const Json::Value args = line.isMember("args") ? line["args"] : Json::Value(Json::arrayValue);
    // A non-string "host" becomes an empty command and ends in the unknown-command answer.
    const std::string command = host.isString() ? host.asString() : std::string();
    if (!args.isArray()) {
        Fail(id, "\"args\" must be an array");
    } else if (command == "screenshot") {
        Screenshot(id, args);
    } else if (command == "resize") {
        Resize(id, args);
    } else if (command == "click") {
        Click(id, args);
    } else if (command == "sleep") {
        Sleep(id, args);
    } else if (command == "wait") {
        // Wait gets the whole line because it also reads "control".
        Wait(id, line);
    } else if (command == "quit") {
        int64_t code = 0;
        // The status is optional and defaults to 0.
        if (args.size() > 0 && !IntArg(args, 0, 0, 255, &code)) {
            Fail(id, "quit: the exit status is 0..255");
            return;
        }
        // Answered before m_bQuit is set; Run then stops before taking another line.
        Answer(id, 0);
        m_nExitCode = int(code);
        m_bQuit = true;
    } else {
        Fail(id, "unknown host command: " + CJsonLine::Compact(host));
    }
}

void CScriptHost::Screenshot(const Json::Value& id, const Json::Value& args) {
    // A single non-empty string is required.
    if (args.size() != 1 || !args[0].isString() || args[0].asString().empty()) {
        Fail(id, "screenshot: one argument, the PNG file to write");
        return;
    }
    PumpPending();  // whatever is waiting to be drawn first
    int width = 0;
    int height = 0;
    // The rows come back packed, so width is also passed as the stride.
    const std::vector<platform::Pixel> pixels = platform::Desktop::instance().readWindow(m_hHost, &width, &height);
    std::string error;
    if (!CPngWriter::Write(args[0].asString(), pixels.data(), width, height, width, &error)) {
        Fail(id, "screenshot: " + error);
        return;
    }
    Answer(id, 0);
}

void CScriptHost::Resize(const Json::Value& id, const Json::Value& args) {
    int64_t width = 0;
    int64_t height = 0;
    // Both sizes must be integers 1..8192.
    if (args.size() != 2 || !IntArg(args, 0, 1, 8192, &width) || !IntArg(args, 1, 1, 8192, &height)) {
        Fail(id, "resize: two arguments, width and height, 1..8192");
        return;
    }
    platform::Desktop& desktop = platform::Desktop::instance();
    const bool grow = width > desktop.width() || height > desktop.height();
    if (grow) {
        // A larger desktop starts black: everything is drawn again below.
        desktop.resize(std::max(int(width), desktop.width()), std::max(int(height), desktop.height()));
    }
    // A new size reaches the controls through the window's WM_SIZE.
    const platform::Rect before = platform::GetClientRect(m_hHost);
    platform::MoveWindow(m_hHost, platform::Rect{0, 0, int(width), int(height)});
    // Layout is called directly when the desktop grew, so everything is drawn again, and when the
    // size is unchanged; otherwise the move is relied on.
    if (grow || (before.width() == width && before.height() == height)) Layout();
    // Kept so that m_options matches the window's current size.
    m_options.width = int(width);
    m_options.height = int(height);
    Answer(id, 0);
}

void CScriptHost::Click(const Json::Value& id, const Json::Value& args) {
    int64_t x = 0;
    int64_t y = 0;
    const platform::Rect client = platform::GetClientRect(m_hHost);
    // x and y are client coordinates, bounded by the current client size.
    if (args.size() != 2 || !IntArg(args, 0, 0, client.width() - 1, &x) || !IntArg(args, 1, 0, client.height() - 1, &y)) {
        Fail(id, "click: two arguments, x and y inside the host window (" + std::to_string(client.width()) + "x" +
                     std::to_string(client.height()) + ")");
        return;
    }
    const platform::Rect screen = platform::GetWindowRect(m_hHost);
    // The point is moved to screen coordinates by the host window's origin, and the window found
    // there may be a control rather than the host.
    const platform::HWND target = platform::WindowFromPoint(platform::Point{screen.left + int(x), screen.top + int(y)});
    if (target == nullptr) {
        Fail(id, "click: nothing is shown there");
        return;
    }
    const platform::Rect at = platform::GetWindowRect(target);
    // Made relative to the hit window: a click at x 500 on a host at screen left 0, over a control
    // whose left edge is at 400, arrives at 100.
    const intptr_t where = platform::MAKELONG(screen.left + int(x) - at.left, screen.top + int(y) - at.top);
    // wParam 1 marks the left button as held on the down message only.
    platform::SendMessage(target, platform::WM_LBUTTONDOWN, 1, where);
    platform::SendMessage(target, platform::WM_LBUTTONUP, 0, where);
    Answer(id, 0);
}

void CScriptHost::Sleep(const Json::Value& id, const Json::Value& args) {
    int64_t ms = 0;
    if (args.size() != 1 || !IntArg(args, 0, 0, kLongestPauseMs, &ms)) {
        Fail(id, "sleep: one argument, milliseconds 0.." + std::to_string(kLongestPauseMs));
        return;
    }
    // Pumps instead of blocking, so events fired meanwhile are written and recorded.
    PumpUntil(Clock::now() + std::chrono::milliseconds(ms), nullptr);
    Answer(id, 0);
}

void CScriptHost::Wait(const Json::Value& id, const Json::Value& line) {
    const Json::Value args = line.isMember("args") ? line["args"] : Json::Value(Json::arrayValue);
    int64_t msgType = 0;
    int64_t timeout = 10000;
    // Accepted forms are the msg type alone, then a time-out, then a cmd_str text; timeout
    // defaults to 10000 ms.
    if (args.size() < 1 || args.size() > 3 || !MsgTypeArg(args[0], &msgType) ||
        (args.size() >= 2 && !IntArg(args, 1, 0, kLongestPauseMs, &timeout)) ||
        (args.size() == 3 && !args[2].isString())) {
        Fail(id, "wait: the msg_type (a number, or a string like \"0x10000C\"), a time-out in ms (default 10000, "
                 "at most " + std::to_string(kLongestPauseMs) + ") and a text the event's cmd_str holds");
        return;
    }
    const std::string part = args.size() == 3 ? args[2].asString() : std::string();
    // -1 matches events of any control.
    int64_t control = -1;
    if (line.isMember("control")) {
        const Json::Value& k = line["control"];
        if (!k.isInt64() || k.asInt64() < 0 || k.asInt64() >= int64_t(m_controls.size())) {
            Fail(id, "no control " + CJsonLine::Compact(k));
            return;
        }
        control = k.asInt64();
    }
    // An event that came before the wait counts too; each satisfies one wait.
    const int64_t wanted = int64_t(uint32_t(msgType));
    Json::Value found;
    // Both sides are compared by their low 32 bits, so -1 and "0xFFFFFFFF" ask for the same msg
    // type. The scan runs oldest first and claims the first unclaimed match; with a text, the
    // sixth event argument must be a string that contains it.
    auto claim = [&] {
        for (CEventRecord& e : m_events) {
            if (!e.claimed && int64_t(uint32_t(e.msgType)) == wanted && (control < 0 || e.control == control) &&
                (part.empty() || (e.args[5].isString() && e.args[5].asString().find(part) != std::string::npos))) {
                e.claimed = true;
                found = e.args;
                return true;
            }
        }
        return false;
    };
    // Events already recorded are tried before any pumping, and the wait fails on time-out or
    // stop.
    if (claim() || PumpUntil(Clock::now() + std::chrono::milliseconds(timeout), claim)) {
        Answer(id, found);
        return;
    }
    // The msg type is shown in hex, for example "0x10000C" for a wait given that string.
    Fail(id, "wait: no event " + Hex(msgType) + " within " + std::to_string(timeout) + " ms");
}
