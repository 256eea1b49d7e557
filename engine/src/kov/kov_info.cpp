// kov_info.cpp - the command history and the preferences of a session.
//
// Threads: any; both are guarded by the session's infoMutex.  The lists
// handed out stay valid until the next call (history) or until
// KOV_GetZELPreferencesFree (preferences).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kov_session.h"

namespace kov {

namespace {

// Compares names letter by letter after toupper, so "zel_path" matches "ZEL_PATH"; names of
// different lengths never match.
bool sameName(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Sets one preference (the caller holds infoMutex).
void setPreference(Session &s, const std::string &name, const std::string &value) {
    // The first name matching regardless of case takes the new value and keeps its stored
    // spelling; otherwise the pair goes on the end, and KOV_GetZELPreferences lists pairs in this
    // order.
    for (auto &p : s.prefs)
        if (sameName(p.first, name)) {
            p.second = value;
            return;
        }
    s.prefs.emplace_back(name, value);
}

}  // namespace

// Appends "command <!-- date time -->" with the local date and time.
void addHistory(Session &s, const std::string &command) {
    // The stamp is formatted before infoMutex is taken, so the lock covers only the add.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line = command + " <!-- " + stamp + " -->";
    std::lock_guard<std::mutex> g(s.infoMutex);
    s.history.add(line);
}

// slots_ has one entry beyond kSlots, so the slot after the last line can always hold the null
// that ends a handed-out list; an empty history is begin_ == end_ == 0.
History::History() : slots_(new char *[kSlots + 1]) {
    slots_[0] = nullptr;
}

History::~History() {
    for (size_t i = begin_; i < end_; ++i)
        delete[] slots_[i];
    for (char *line : kept_)
        delete[] line;
}

void History::add(const std::string &line) {
    std::unique_ptr<char[]> copy(new char[line.size() + 1]);
    std::memcpy(copy.get(), line.c_str(), line.size() + 1);
    // The live lines [begin_, end_) move to the front of the fresh array, so with begin_ 3 they
    // land at 0 to kSlots-4. The old array survives in retired_ only when it is the one last
    // handed out.
    if (end_ == kSlots) {
        // a fresh array, since the last hand-out may still be reading this one
        std::unique_ptr<char *[]> fresh(new char *[kSlots + 1]);
        std::copy(&slots_[begin_], &slots_[end_], fresh.get());
        if (slots_.get() == outArray_)
            retired_ = std::move(slots_);
        slots_ = std::move(fresh);
        end_ -= begin_;
        begin_ = 0;
    }
    kept_.reserve(kHistoryMax);  // so that dropOldest cannot fail
    slots_[end_++] = copy.release();
    slots_[end_] = nullptr;
    // Each add grows the history by one line, so a single drop keeps it at kHistoryMax lines at
    // most.
    if (end_ - begin_ > kHistoryMax)
        dropOldest();
}

void History::dropOldest() {
    // beginSeq_ numbers the line at begin_. A dropped line whose number lies in [outFrom_, outTo_)
    // belongs to the last hand-out, so it waits in kept_ until the next handOut.
    char *line = slots_[begin_++];
    const uint64_t seq = beginSeq_++;
    if (seq >= outFrom_ && seq < outTo_)
        kept_.push_back(line);
    else
        delete[] line;
}

char **History::handOut(int *count) {
    // A new hand-out supersedes the previous one, so the lines and array kept for that one are
    // freed now. The sequence range of the lines now handed out is then recorded.
    for (char *line : kept_)
        delete[] line;
    kept_.clear();
    retired_.reset();
    outArray_ = slots_.get();
    outFrom_ = beginSeq_;
    outTo_ = beginSeq_ + (end_ - begin_);
    *count = static_cast<int>(end_ - begin_);
    // The returned list is null-terminated because slots_[end_] is always null.
    return slots_.get() + begin_;
}

void setDefaultPreferences(Session &s) {
    std::lock_guard<std::mutex> g(s.infoMutex);
    setPreference(s, "ZEL_PROMPT", "ZEL>");
    setPreference(s, "ZEL_PATH", "+.");
    setPreference(s, "ZEL_EDIT_INPUT", "1");
}

std::string preference(Session &s, const std::string &name) {
    std::lock_guard<std::mutex> g(s.infoMutex);
    for (const auto &p : s.prefs)
        if (sameName(p.first, name))
            return p.second;
    return std::string();
}

}  // namespace kov

using namespace kov;

int KOV_SetZELPreferences(ClientId id, int count, char **entries) {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    std::lock_guard<std::mutex> g(sp->infoMutex);
    // An entry splits at its first blank, so "ZEL_PROMPT my >" sets ZEL_PROMPT to "my >". An entry
    // with no blank gets an empty value, and null or empty entries are skipped.
    for (int i = 0; entries && i < count; ++i) {
        if (!entries[i] || !*entries[i])
            continue;
        const char *blank = std::strchr(entries[i], ' ');
        const std::string name =
            blank ? std::string(entries[i], static_cast<size_t>(blank - entries[i]))
                  : std::string(entries[i]);
        setPreference(*sp, name, blank ? std::string(blank + 1) : std::string());
    }
    return 0;
}

char **KOV_GetZELPreferences(ClientId id, int *count) {
    if (count)
        *count = 0;
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return nullptr;
    std::lock_guard<std::mutex> g(sp->infoMutex);
    // The copies of the previous call are freed first. A pair whose strdup fails is left out, and
    // the closing null is not counted.
    for (char *p : sp->prefsOut)
        std::free(p);
    sp->prefsOut.clear();
    for (const auto &p : sp->prefs) {
        const std::string entry = p.first + " " + p.second;
        char *copy = strdup(entry.c_str());
        if (copy)
            sp->prefsOut.push_back(copy);
    }
    sp->prefsOut.push_back(nullptr);
    if (count)
        *count = static_cast<int>(sp->prefsOut.size()) - 1;
    return sp->prefsOut.data();
}

void KOV_GetZELPreferencesFree(ClientId id) {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return;
    std::lock_guard<std::mutex> g(sp->infoMutex);
    for (char *p : sp->prefsOut)
        std::free(p);
    sp->prefsOut.clear();
}

char **KOV_GetRecallHistory(ClientId id, int *count) {
    if (count)
        *count = 0;
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return nullptr;
    std::lock_guard<std::mutex> g(sp->infoMutex);
    int n = 0;
    char **lines = sp->history.handOut(&n);
    if (count)
        *count = n;
    return lines;
}
