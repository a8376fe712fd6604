#include "inspect/EntryList.h"

#include <cstdio>

void EntryList::beginEntry(const std::string &path, bool) { entries_.push_back({path, 0, std::nullopt}); }

void EntryList::entryData(const unsigned char *, size_t size) {
    entries_.back().size += size;
    total_ += size;
}

void EntryList::endEntry(const EntryAttributes *attributes) {
    if (attributes != nullptr)
        entries_.back().attributes = *attributes;
}

std::string entryTimeText(const EntryAttributes &attributes) {
    constexpr int64_t DAY = 86400;
    const int64_t seconds = attributes.seconds;
    int64_t days = seconds / DAY, within = seconds % DAY;
    if (within < 0) {
        within += DAY;
        --days;
    }
    // The proleptic Gregorian date of a day count from 1970-01-01, in
    // 400-year eras that start on 1 March (H. Hinnant's civil_from_days).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // Room for any int in every field, though the format's range needs 30.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(within / 3600),
                  static_cast<int>(within / 60 % 60), static_cast<int>(within % 60),
                  static_cast<unsigned>(attributes.nanoseconds));
    return text;
}
