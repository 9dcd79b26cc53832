// Record search answers of a media server merged as a group merges them: the
// first byte picks the kind of search and the sub-request, the rest is the
// answer's text, given twice (two sub-answers of one search). The merged
// answer must always be written out as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JsonText.h"
#include "RecordSearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) {
        return 0;
    }
    const bool timeBar = (data[0] & 1) != 0;
    const CRecordSearch::SubRequest sub{(data[0] >> 1) % 6, (data[0] >> 4) % 3};
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Json::Value answer;
    const bool json = jsontext::Parse(text.c_str(), &answer);
    CRecordSearch search(2, 7, 0);
    for (int i = 0; i < 2; ++i) {
        const bool done = timeBar ? search.AddTimeBarAnswer(json ? &answer : nullptr, sub)
                                  : search.AddCalendarAnswer(json ? &answer : nullptr, sub);
        if (done != (i == 1)) {
            std::abort();
        }
    }
    const std::string merged = jsontext::Write(search.Merged());
    Json::Value back;
    if (!jsontext::Parse(merged.c_str(), &back) || !back.isObject()) {
        std::abort();
    }
    return 0;
}
