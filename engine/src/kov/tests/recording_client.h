// recording_client.h - a client of libzel_kov for tests: it registers every
// callback, records each event as one text line ("name arg, arg, ..."),
// and answers the requests that wait for the front end from a script of
// answers.
#ifndef RECORDING_CLIENT_H
#define RECORDING_CLIENT_H

#include <zel/zel_kov.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kovtest {

// Answers the client gives to requests (set before the command runs).
struct Answers {
    std::string line = "typed line";
    std::string key = "k";
    int64_t notify = 42;
    int confirm = 1;
    int delayMs = 0; /* how long each request waits before it answers */
    /* run once, on the engine's thread, when the next output line arrives */
    std::function<void()> atFirstOutput;
};

class Recorder {
public:
    // Creates a session that registers every callback (withFinished false:
    // all but command finished) and starts it; waits for server ready.
    explicit Recorder(bool withFinished = true, bool start = true);
    // Starts a session made with start false; waits for server ready.
    void start();
    // Stops the session now (the destructor then does nothing more).
    void stop();
    ~Recorder();

    ClientId id() const { return id_; }
    // Runs a command and waits until its command finished (or, without a
    // finished callback, until KOV_ExecuteString returns), at most
    // timeoutMs.  Returns the events it raised.
    std::vector<std::string> run(const std::string &command, int flags = 0, int timeoutMs = 5000);
    // Events recorded since the last take (or the start).
    std::vector<std::string> take();
    // Waits until an event starting with prefix has been recorded since
    // the last take; false after timeoutMs.
    bool waitFor(const std::string &prefix, int timeoutMs = 5000);
    // Output lines joined by '\n' among events.
    static std::string output(const std::vector<std::string> &events);
    // Events whose name is name.
    static std::vector<std::string> named(const std::vector<std::string> &events,
                                          const std::string &name);

    Answers answers;
    // The last interpreter state seen in a debug send, rendered as text.
    std::string lastState;

private:
    ClientId id_ = -1;
    bool stopped_ = false;
};

// A program file in a fresh temporary folder, removed at the end.
class ProgramFile {
public:
    explicit ProgramFile(const std::string &text);
    ~ProgramFile();
    ProgramFile(const ProgramFile &) = delete;
    ProgramFile &operator=(const ProgramFile &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

// Applies a breakpoint change (action bits) through the client interface;
// a failed call fails the test.
void breakpoint(Recorder &r, const std::string &file, int line, int action,
                const char *condition = nullptr, int once = 0, int after = 1);

// Renders a debug-send state as lines "frame ..." and "var ...".
std::string renderState(const ZelInterpreterState *st);

}  // namespace kovtest

#endif
