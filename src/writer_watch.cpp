// The rule that tells a writer that keeps the log open from writers that come and go.
#include "writer_watch.hpp"

void WriterWatch::look(const platform::ProcessList& writers, const platform::ProcessList& waiters,
                       std::int64_t now, LookAt at) {
    for (std::size_t index = 0; index < seen_writing_.count; ++index) {
        if (!writers.holds(seen_writing_.ids[index])) {
            came_and_went_.add(seen_writing_.ids[index]);
        }
    }
    kept_open_ = platform::ProcessList{};
    for (std::size_t index = 0; index < writers.count; ++index) {
        const std::uint32_t id = writers.ids[index];
        seen_writing_.add(id);
        // A process that waits for the lock writes once it is let go.
        if (!came_and_went_.holds(id) && !waiters.holds(id)) {
            kept_open_.add(id);
        }
    }
    if (looks_ == 0) {
        first_look_ = now;
    }
    ++looks_;
    last_look_ = now;
    last_at_every_process_ = at == LookAt::every_process;
    all_seen_ =
        all_seen_ && writers.whole && waiters.whole && seen_writing_.whole && came_and_went_.whole;
    writers_seen_ = writers_seen_ || writers.count > 0;
    only_waiters_write_ = writers.count > 0;
    for (std::size_t index = 0; index < writers.count; ++index) {
        only_waiters_write_ = only_waiters_write_ && waiters.holds(writers.ids[index]);
    }
}

WritersSeen WriterWatch::seen(std::int64_t now) const {
    // Between looks at every process, a writer that came since may keep the log open unseen.
    if (looks_ == 0 || !last_at_every_process_) {
        return WritersSeen::waiting;
    }
    // Writers that all wait for the run's lock are let go by the exchange, and there is nothing
    // to watch for, where every process could be looked at.
    if (all_seen_ && only_waiters_write_) {
        return WritersSeen::come_and_go;
    }
    if (looks_ < 3 || now - first_look_ < writer_watch_milliseconds) {
        return WritersSeen::waiting;
    }
    // Only a writer seen can be judged: a lease refused while nobody is seen writing is held by
    // a process the run cannot look at, or by what no descriptor shows (a writable mapping kept
    // after its file was closed), and the run waits for it.
    return kept_open_.count == 0 && writers_seen_ ? WritersSeen::come_and_go : WritersSeen::waiting;
}
