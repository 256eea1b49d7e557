// host_test.cpp - the engine-process host runs a Python script on its
// session's engine thread; inside it KOV_GetClientID gives that session,
// and commands made from the script run nested at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// status stays -1 in several cases: the temporary script can't be created, popen fails, or the
// host ends without a normal exit (for example on a signal). output holds stdout and stderr merged
// in the order the host wrote them.
struct HostRun {
    int status = -1;
    std::string output;
};

// Runs zel_host on a script text with args; collects stdout and stderr.
HostRun runHost(const std::string &script, const std::string &args = "") {
    // mkstemp replaces the six X's with a unique suffix and creates the file. The descriptor is
    // closed at once because the script is written through an ofstream opened on the same path.
    char tmpl[] = "/tmp/kovhostXXXXXX";
    const int fd = mkstemp(tmpl);
    HostRun run;
    if (fd < 0)
        return run;
    close(fd);
    // The temporary ofstream is flushed and closed at the end of this statement, so the script is
    // complete on disk before the host starts.
    std::ofstream(tmpl) << script;
    // Nothing is quoted, so the shell splits args on spaces: "one two" reaches the script as two
    // argv entries. 2>&1 sends Python tracebacks into the same pipe.
    const std::string cmd = std::string(ZEL_HOST_PATH) + " " + tmpl + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[512];
        size_t n;
        // fread returns 0 only at end of file, once the host has closed its side of the pipe.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            run.output.append(buf, n);
        const int raw = pclose(p);
        // pclose returns a wait status. WEXITSTATUS is read only for a normal exit; a process
        // killed by a signal reports -1.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::remove(tmpl);
    return run;
}

// CDLL(None) opens the symbols already loaded in the running process, so the script calls the KOV
// functions of the very host that runs it. The argtypes declare KOV_ExecuteString as taking a
// client id, the command bytes and an int of flags.
const char *kPrelude =
    "import ctypes, sys\n"
    "kov = ctypes.CDLL(None)\n"
    "kov.KOV_ExecuteString.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]\n";

}  // namespace

TEST(Host, ScriptSeesItsEngineAndRunsCommandsNested) {
    // The flush makes the script's own line reach the pipe before the nested command prints. The
    // expected output depends on that order.
    const HostRun run = runHost(
        std::string(kPrelude) +
            "cid = kov.KOV_GetClientID()\n"
            "print('id', cid >= 0, sys.argv[1:])\n"
            "sys.stdout.flush()\n"
            "print('rc', kov.KOV_ExecuteString(cid, b\"print('from the engine', 6 * 7)\", 0))\n",
        "one two");
    EXPECT_EQ(run.status, 0) << run.output;
    // The engine's line appears before "rc 0", which shows that KOV_ExecuteString returned only
    // after the nested command had run.
    EXPECT_EQ(run.output, "id True ['one', 'two']\nfrom the engine 42\nrc 0\n");
}

TEST(Host, ExitStatusFollowsTheScript) {
    // An uncaught exception gives status 1, the argument of sys.exit passes through unchanged, and
    // a script that simply ends gives 0.
    EXPECT_EQ(runHost("raise RuntimeError('no')\n").status, 1);
    EXPECT_EQ(runHost("import sys\nsys.exit(5)\n").status, 5);
    EXPECT_EQ(runHost("x = 1\n").status, 0);
}

TEST(Host, ExitCommandFromTheScriptEndsTheSessionAfterTheScript) {
    const HostRun run = runHost(std::string(kPrelude) +
                                "cid = kov.KOV_GetClientID()\n"
                                "kov.KOV_ExecuteString(cid, b'exit', 0)\n"
                                "print('after', kov.KOV_ExecuteString(cid, b'print(1)', 0))\n");
    EXPECT_EQ(run.status, 0);
    // The 'exit' command runs and returns, but the following command is refused with -1 and prints
    // nothing. The host still exits with the script's status.
    EXPECT_EQ(run.output, "after -1\n");
}

TEST(Host, CallsReachTheHostClientOnlyWhileNotifyIsOn) {
    // Each call makes a string argument, switches notify on or off, calls the routine Print with
    // one argument, ends the call and then turns notify back off. Only the text passed with notify
    // 1 reaches the output, but both calls return 0.
    const HostRun run =
        runHost(std::string(kPrelude) +
                "class Arg(ctypes.Structure):\n"
                "    _fields_ = [('keyword', ctypes.c_char_p), ('value', ctypes.c_void_p)]\n"
                "kov.ZEL_StrToSTRING.restype = ctypes.c_void_p\n"
                "kov.ZEL_StrToSTRING.argtypes = [ctypes.c_char_p]\n"
                "kov.KOV_CreateArg.restype = Arg\n"
                "kov.KOV_CreateArg.argtypes = [ctypes.c_char_p, ctypes.c_void_p]\n"
                "kov.KOV_CallRoutine.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int,\n"
                "                                ctypes.c_void_p, ctypes.c_void_p]\n"
                "cid = kov.KOV_GetClientID()\n"
                "def call(text, notify):\n"
                "    a = kov.KOV_CreateArg(None, kov.ZEL_StrToSTRING(text))\n"
                "    kov.KOV_SetZELNotify(notify)\n"
                "    rc = kov.KOV_CallRoutine(cid, b'Print', 1, ctypes.byref(a), None)\n"
                "    kov.KOV_CallEnd(cid)\n"
                "    kov.KOV_SetZELNotify(0)\n"
                "    return rc\n"
                "print('rc', call(b'shown', 1), call(b'not shown', 0))\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "shown\nrc 0 0\n");
}

// The engine thread runs the script: a command from another thread runs on
// that thread instead of waiting in the queue for the script's end, and a
// stop from it leaves the engine thread to end after the script.
TEST(Host, CommandsAndStopFromAnotherThreadOfTheScriptDoNotWait) {
    // call runs fn on a new Python thread and joins it for up to 60 seconds. It reports True only
    // if that thread is still blocked. out gathers the return values in order: 0 for the
    // assignment, 1 for the failing print(w_) and 0 for KOV_Stop, which gives [0, 1, 0]. The v set
    // from the other thread is printed as 42 by the script thread.
    const HostRun run =
        runHost(std::string(kPrelude) +
                "import threading\n"
                "cid = kov.KOV_GetClientID()\n"
                "out = []\n"
                "def call(fn, *args):\n"
                "    t = threading.Thread(target=lambda: out.append(fn(*args)))\n"
                "    t.start(); t.join(60)\n"
                "    return t.is_alive()\n"
                "print('waits', call(kov.KOV_ExecuteString, cid, b'v = 6 * 7', 0))\n"
                "sys.stdout.flush()\n"
                "kov.KOV_ExecuteString(cid, b'print(v)', 0)\n"
                "print('fails', call(kov.KOV_ExecuteString, cid, b'print(w_)', 0))\n"
                "sys.stdout.flush()\n"
                "print('stop', call(kov.KOV_Stop, cid), out)\n"
                "print('after', kov.KOV_ExecuteString(cid, b'print(1)', 0))\n");
    EXPECT_EQ(run.status, 0) << run.output;
    // find is used instead of an exact match because the failing command may add error text
    // between these lines.
    EXPECT_NE(run.output.find("waits False\n42\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("fails False\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stop False [0, 1, 0]\nafter -1\n"), std::string::npos) << run.output;
}
