// libFuzzer target: the bytes of one input are a program file and command
// lines for our engine, run through libzel_kov as a client runs them.
//
// Input: the lines up to a line "%%" are the program file p.zel (in a
// folder of its own, which is the working directory while the input runs);
// the lines after it, or every line when there is no "%%", are the
// commands, run one after another with KOV_ExecuteString.  A command line
// may instead be one of these client actions:
//   !break N [condition]   set a breakpoint at line N of p.zel
//   !clear N               clear it
//   !call NAME [I ...]     KOV_CallRoutine with integer arguments
// Each input runs in a session of its own, which KOV_Stop ends (also while
// stopped at a breakpoint); then every variable and heap value is removed
// and the working directory put back, so inputs do not depend on each
// other.  A watchdog aborts a command that runs past kCommandMs (wait(),
// long prints), and the engine's array limit is lowered for this build
// (ZEL_MAX_ARRAY_BYTES) so that legal programs stay within the fuzzer's
// memory and time limits; inputs hold at most kMaxLines lines of each kind.
//
// Threads: the fuzzing thread (the client), the session's engine thread and
// the watchdog.
#include <zel/zel_core.h>
#include <zel/zel_kov.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zel_core_internal.h"

namespace {

constexpr int kCommandMs = 100;
constexpr size_t kMaxLines = 64;

std::string gFolder;  // the inputs' working directory, holding p.zel
std::string gHome;    // the working directory to go back to
std::atomic<ClientId> gRunning{-1};
std::atomic<int64_t> gStartedMs{0};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Aborts the command that runs past kCommandMs.
void watchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const ClientId id = gRunning.load();
        if (id >= 0 && nowMs() - gStartedMs.load() > kCommandMs)
            KOV_RequestAbort(id);
    }
}

// Output is dropped; the debugger's view is read whole, as a front end does.
void onTout(ClientId, int, const char *text, int length) {
    volatile size_t sum = 0;
    for (int i = 0; text && i < length; ++i)
        sum = sum + static_cast<unsigned char>(text[i]);
}

void readVariables(const ZelVariableInfo *v, int depth) {
    for (; v && depth < 64; v = v->next) {
        volatile size_t n = std::strlen(v->value);
        (void)n;
        readVariables(v->firstChild, depth + 1);
    }
}

void onDebugSend(ClientId id, void *state) {
    const ZelInterpreterState *st = KOV_ClientGetInterpreterState(id, state);
    if (!st)
        return;
    for (int f = 0; f < st->frameCount; ++f)
        readVariables(st->frames[f].variables, 0);
}

void registerAll(ClientId id) {
    KOV_ToutPush(id, onTout);
    KOV_RegDebugSend(id, onDebugSend);
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void setBreakpoint(ClientId id, int action, const std::string &args) {
    std::istringstream in(args);
    long line = 0;
    in >> line;
    std::string condition;
    std::getline(in, condition);
    const std::string file = gFolder + "/p.zel";
    ZelBreakpointInfo info{};
    info.file = file.c_str();
    info.line = static_cast<int32_t>(line < INT32_MIN   ? INT32_MIN
                                     : line > INT32_MAX ? INT32_MAX
                                                        : line);
    info.condition =
        condition.find_first_not_of(' ') == std::string::npos ? nullptr : condition.c_str();
    info.enabled = 1;
    info.after = 1;
    KOV_UpdateBreakpoint(id, action, &info);
}

void callRoutine(ClientId id, const std::string &args) {
    std::istringstream in(args);
    std::string name;
    in >> name;
    KOV_CallBegin(id);
    std::vector<ZelCallArgument> call;
    long value = 0;
    while (call.size() < 8 && in >> value)
        call.push_back(KOV_CreateArg(nullptr, ZEL_GettmpLong(static_cast<int>(value))));
    ZelVariable *result = nullptr;
    KOV_CallRoutine(id, name.c_str(), static_cast<int>(call.size()), call.data(), &result);
    KOV_CallEnd(id);
}

// Runs one command line or client action; false once the session is over.
bool runLine(ClientId id, const std::string &line) {
    gStartedMs.store(nowMs());
    gRunning.store(id);
    bool going = true;
    if (line.rfind("!break ", 0) == 0)
        setBreakpoint(id, ZEL_BP_SET, line.substr(7));
    else if (line.rfind("!clear ", 0) == 0)
        setBreakpoint(id, ZEL_BP_CLEAR, line.substr(7));
    else if (line.rfind("!call ", 0) == 0)
        callRoutine(id, line.substr(6));
    else
        going = KOV_ExecuteString(id, line.c_str(), 0) >= 0;
    gRunning.store(-1);
    return going;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char home[PATH_MAX];
    if (!getcwd(home, sizeof home))
        std::abort();
    gHome = home;
    char folder[] = "/tmp/zel_kov_fuzz_XXXXXX";
    if (!mkdtemp(folder))
        std::abort();
    gFolder = folder;
    std::atexit([] {
        std::remove((gFolder + "/p.zel").c_str());
        rmdir(gFolder.c_str());
    });
    std::thread(watchdog).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string> lines =
        splitLines(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<std::string> program, commands;
    size_t split = 0;
    while (split < lines.size() && lines[split] != "%%")
        ++split;
    if (split < lines.size())
        program.assign(lines.begin(), lines.begin() + static_cast<long>(split++));
    else
        split = 0;
    for (size_t i = split; i < lines.size() && commands.size() < kMaxLines; ++i)
        commands.push_back(lines[i]);
    if (program.size() > kMaxLines)
        program.resize(kMaxLines);

    {
        std::ofstream out(gFolder + "/p.zel", std::ios::trunc);
        for (const std::string &l : program)
            out << l << '\n';
    }
    if (chdir(gFolder.c_str()) != 0)
        std::abort();

    char arg0[] = "zel_kov_fuzz";
    char *argv[] = {arg0, nullptr};
    const ClientId id = KOV_Create(registerAll, 1, argv);
    if (id < 0 || KOV_StartThreaded(id) != 0)
        std::abort();
    for (const std::string &line : commands)
        if (!runLine(id, line))
            break;
    KOV_Stop(id);
    zelx_ResetAll();
    if (chdir(gHome.c_str()) != 0)
        std::abort();
    return 0;
}
