/*
 * Builds each vehicle's recording list once. It makes a synthetic standard day for each configured
 * day (or for the start day when neither days nor segments are given) and adds the config's
 * explicit segments. It then sorts each list and merges every channel's recordings of any type
 * into runs that neither overlap nor touch. Covered answers range queries by binary search over
 * those runs. Channels and Recordings give 0 or an empty list for unknown vehicles.
 */
#include "Library.h"

#include <algorithm>
#include <tuple>

namespace mediasim {

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kMinute = 60;

// The standard day: what the README lists under "The default library".
// Record type 0 in hour-long segments all day; the alarm hours on the odd channels.
constexpr int64_t kAlarmHours[] = {8, 17};
// Record type 1: ten minutes from half past every third hour.
constexpr int64_t kType1EveryHours = 3;
constexpr int64_t kType1Offset = 30 * kMinute;
constexpr int64_t kType1Length = 10 * kMinute;
// Record types 2..5: five minutes each, on one channel each.
struct ShortSegment {
    int64_t type;
    int64_t start;  // seconds into the day
};
constexpr ShortSegment kShortSegments[] = {
    {2, 4 * kHour + 10 * kMinute},
    {3, 9 * kHour + 20 * kMinute},
    {4, 14 * kHour + 30 * kMinute},
    {5, 19 * kHour + 40 * kMinute},
};
constexpr int64_t kShortLength = 5 * kMinute;

// Per channel: 24 hour-long type 0 segments whose inclusive ends touch the next start (e.g.
// 0..3599, 3600..7199). The odd channels raise an alarm at hours 8 and 17. There are eight type 1
// segments, 00:30 to 00:39:59, 03:30, and so on to 21:30.
void AddStandardDay(const LibraryVehicle& v, int64_t day, std::vector<Recording>& out) {
    for (int64_t c = 1; c <= v.channels; ++c) {
        for (int64_t h = 0; h < 24; ++h) {
            Recording r;
            r.vehicle = v.id;
            r.channel = c;
            r.type = 0;
            r.start = day + h * kHour;
            r.end = r.start + kHour - 1;
            r.alarm = c % 2 == 1 &&
                      std::find(std::begin(kAlarmHours), std::end(kAlarmHours), h) != std::end(kAlarmHours);
            out.push_back(r);
        }
        for (int64_t h = 0; h < 24; h += kType1EveryHours) {
            Recording r;
            r.vehicle = v.id;
            r.channel = c;
            r.type = 1;
            r.start = day + h * kHour + kType1Offset;
            r.end = r.start + kType1Length - 1;
            out.push_back(r);
        }
    }
    // Types 2, 3, 4, 5 on channels 1, 2, 3, 4 (wrapping on vehicles with fewer).
    for (const ShortSegment& s : kShortSegments) {
        Recording r;
        r.vehicle = v.id;
        // Wraps on small vehicles: type 5 on a 2-channel vehicle gives 3 % 2 + 1 = 2.
        r.channel = (s.type - 2) % v.channels + 1;
        r.type = s.type;
        r.start = day + s.start;
        r.end = r.start + kShortLength - 1;
        out.push_back(r);
    }
}

}  // namespace

// Rounds down for negative times too: t = -1 gives -1 - 86399 = -86400.
int64_t DayOf(int64_t t) { return t - ((t % kDaySeconds) + kDaySeconds) % kDaySeconds; }

Library::Library(const LibraryConfig& config, int64_t startTime) {
    std::vector<int64_t> days;
    // A given day list, even an empty one, replaces the start day.
    if (config.daysGiven) {
        days = config.days;
    } else if (config.segments.empty()) {
        days.push_back(startTime);
    }
    for (int64_t& d : days) {
        d = DayOf(d);
    }
    std::sort(days.begin(), days.end());
    // Two times within one day yield that day only once.
    days.erase(std::unique(days.begin(), days.end()), days.end());

    for (const LibraryVehicle& v : config.vehicles) {
        // A repeated vehicle id keeps the last channel count and adds its standard days to the
        // same list again.
        channels_[v.id] = v.channels;
        std::vector<Recording>& list = recordings_[v.id];
        for (int64_t day : days) {
            AddStandardDay(v, day, list);
        }
    }
    for (const Recording& r : config.segments) {
        // Segments of a vehicle absent from the vehicle list are stored, but HasVehicle stays
        // false and Channels gives 0 for it.
        recordings_[r.vehicle].push_back(r);
    }
    for (auto& [vehicle, list] : recordings_) {
        std::sort(list.begin(), list.end(), [](const Recording& a, const Recording& b) {
            return std::tie(a.channel, a.start, a.type, a.end) < std::tie(b.channel, b.start, b.type, b.end);
        });
        // The same second always holds the same frames, whatever the type.
        for (const Recording& r : list) {
            std::vector<Span>& runs = runs_[{vehicle, r.channel}];
            // The list is sorted by channel, then start, so each channel's runs are built in start
            // order. A segment starting at most one second after the run's end extends the run.
            if (!runs.empty() && r.start <= runs.back().end + 1) {
                runs.back().end = std::max(runs.back().end, r.end);
            } else {
                runs.push_back({r.start, r.end});
            }
        }
    }
}

int64_t Library::Channels(int64_t vehicle) const {
    const auto it = channels_.find(vehicle);
    return it == channels_.end() ? 0 : it->second;
}

const std::vector<Recording>& Library::Recordings(int64_t vehicle) const {
    static const std::vector<Recording> kNone;
    const auto it = recordings_.find(vehicle);
    return it == recordings_.end() ? kNone : it->second;
}

std::vector<Span> Library::Covered(int64_t vehicle, int64_t channel, int64_t from, int64_t to,
                                   std::vector<int64_t>* runStarts) const {
    std::vector<Span> out;
    const auto it = runs_.find({vehicle, channel});
    if (it == runs_.end()) {
        return out;
    }
    const std::vector<Span>& runs = it->second;
    // Runs do not overlap: the first that may reach from is the one before
    // the first starting after it.
    auto run = std::upper_bound(runs.begin(), runs.end(), from, [](int64_t t, const Span& r) { return t < r.start; });
    if (run != runs.begin()) {
        --run;
    }
    // Stops at the first run that starts after to.
    for (; run != runs.end() && run->start <= to; ++run) {
        const int64_t s = std::max(run->start, from);
        const int64_t e = std::min(run->end, to);
        if (s <= e) {
            out.push_back({s, e});
            if (runStarts != nullptr) {
                runStarts->push_back(run->start);
            }
        }
    }
    return out;
}

std::string Library::Describe() const {
    size_t count = 0;
    for (const auto& [vehicle, list] : recordings_) {
        count += list.size();
    }
    // vehicles counts configured vehicles only, while recordings also counts the segments of
    // unconfigured ones.
    return "vehicles=" + std::to_string(channels_.size()) + " recordings=" + std::to_string(count);
}

}  // namespace mediasim
