// The inline checking functions of qzAECKernel.h: each limit just inside and
// just outside, the first broken limit wins, and every code has a message
// that names its parameter and range.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "qzAECKernel.h"

namespace {

// One row of input and the code it must give. The fields stand in the order of the
// qzaec_check_canceller_multi arguments, so a row reads like a call.
struct CancellerCase {
    int32_t frame_length, filter_length, mic_count, speaker_count, sample_rate;
    int32_t code;
};

TEST(CheckCanceller, EachLimitJustInsideAndOutside) {
    const CancellerCase cases[] = {
        {1, 1, 1, 1, 1, QZAEC_CHECK_OK},
        {128, 1024, 1, 1, 16000, QZAEC_CHECK_OK},
        {80, 640, 1, 1, 8000, QZAEC_CHECK_OK},
        {0, 1, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_LENGTH},
        {-1, 1, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_LENGTH},
        {INT32_MIN, 1, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_LENGTH},
        {129, 1032, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_LENGTH},
        {160, 1280, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_LENGTH},  // 10 ms at 16 kHz
        {17, 17, 1, 1, 16000, QZAEC_CHECK_OK},
        {19, 19, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_FACTORS},
        {38, 38, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_FACTORS},
        {127, 127, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FRAME_FACTORS},
        {128, 0, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FILTER_LENGTH},
        {128, 1025, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FILTER_LENGTH},
        {128, 2048, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FILTER_LENGTH},
        {128, INT32_MAX, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FILTER_LENGTH},
        {1, 8, 1, 1, 16000, QZAEC_CHECK_OK},
        {1, 9, 1, 1, 16000, QZAEC_CHECK_CANCELLER_FILTER_LENGTH},
        {64, 256, 0, 1, 16000, QZAEC_CHECK_CANCELLER_MIC_COUNT},
        {64, 256, 2, 1, 16000, QZAEC_CHECK_CANCELLER_MIC_COUNT},
        {64, 256, 1, 0, 16000, QZAEC_CHECK_CANCELLER_SPEAKER_COUNT},
        {64, 256, 1, 2, 16000, QZAEC_CHECK_CANCELLER_SPEAKER_COUNT},
        {64, 256, 1, 1, 0, QZAEC_CHECK_CANCELLER_SAMPLE_RATE},
        {64, 256, 1, 1, 32767, QZAEC_CHECK_OK},
        {64, 256, 1, 1, 32768, QZAEC_CHECK_CANCELLER_SAMPLE_RATE},
        {64, 256, 1, 1, 48000, QZAEC_CHECK_CANCELLER_SAMPLE_RATE},
        // The first broken limit is reported.
        {160, 2048, 2, 2, 48000, QZAEC_CHECK_CANCELLER_FRAME_LENGTH},
        {64, 2048, 2, 2, 48000, QZAEC_CHECK_CANCELLER_FILTER_LENGTH},
    };
    // One failing row doesn't stop the loop, so a run reports every broken row. The trace gives
    // the row's numbers, since the assertion text alone shows just the two codes.
    for (const CancellerCase& c : cases) {
        SCOPED_TRACE("L=" + std::to_string(c.frame_length) + " filter=" + std::to_string(c.filter_length) +
                     " channels " + std::to_string(c.mic_count) + "/" + std::to_string(c.speaker_count) + " rate " +
                     std::to_string(c.sample_rate));
        EXPECT_EQ(qzaec_check_canceller_multi(c.frame_length, c.filter_length, c.mic_count, c.speaker_count,
                                              c.sample_rate),
                  c.code);
        // The shorter function takes no channel counts, so it can be compared only on rows with
        // one microphone and one speaker. There both functions must give the same code.
        if (c.mic_count == 1 && c.speaker_count == 1) {
            EXPECT_EQ(qzaec_check_canceller(c.frame_length, c.filter_length, c.sample_rate), c.code);
        }
    }
}

// Works out by trial division which lengths have no prime factor above 17, then holds the three
// checks to that answer. The range runs below 1 and well past 128 so that the factor rule and the
// length limit are tested apart: 256 passes the first and fails the second.
TEST(CheckCanceller, FrameLengthsAreTheTransformSizes) {
    for (int32_t n = -2; n <= 300; ++n) {
        bool small = n >= 1;
        int32_t r = n;
        // Dividing each p out completely means a composite p can no longer divide what is left, so
        // each p that does is prime. For 38, p = 2 leaves 19, and p = 19 then clears small. For
        // 128, p = 2 leaves 1 and the loop ends. A length of 1 never enters the loop and counts as
        // small.
        for (int32_t p = 2; small && p <= r; ++p) {
            while (r % p == 0) {
                if (p > 17) small = false;
                r /= p;
            }
        }
        EXPECT_EQ(qzaec_small_factors(n), small ? 1 : 0) << n;
        const bool fits = small && n <= 128;
        // A filter as long as the frame lies within 1 to 8 frames, so only the frame length can
        // cause a refusal. Lengths below 1 get a filter of 1 for the same reason.
        EXPECT_EQ(qzaec_check_canceller(n, n > 0 ? n : 1, 16000) == QZAEC_CHECK_OK, fits) << n;
        // The suppressor also needs an even length: 1 and 17 fit the canceller but not the
        // suppressor.
        EXPECT_EQ(qzaec_check_suppressor(n, 16000) == QZAEC_CHECK_OK, fits && n % 2 == 0) << n;
    }
}

// Three rows fix the order of the checks. 127 is odd and also a prime above 17, and is reported as
// odd; 38 = 2 * 19 is even, so it reaches the factor check; 3 with rate 0 is still reported as
// odd, so the frame is judged before the rate.
TEST(CheckSuppressor, EachLimitJustInsideAndOutside) {
    const struct {
        int32_t frame_length, sample_rate, code;
    } cases[] = {
        {2, 1, QZAEC_CHECK_OK},
        {128, 65535, QZAEC_CHECK_OK},
        {80, 8000, QZAEC_CHECK_OK},
        {0, 16000, QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH},
        {1, 16000, QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH},
        {130, 16000, QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH},
        {160, 16000, QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH},
        {3, 16000, QZAEC_CHECK_SUPPRESSOR_FRAME_ODD},
        {127, 16000, QZAEC_CHECK_SUPPRESSOR_FRAME_ODD},
        {38, 16000, QZAEC_CHECK_SUPPRESSOR_FRAME_FACTORS},
        {64, 0, QZAEC_CHECK_SUPPRESSOR_SAMPLE_RATE},
        {64, 65536, QZAEC_CHECK_SUPPRESSOR_SAMPLE_RATE},
        {64, -8000, QZAEC_CHECK_SUPPRESSOR_SAMPLE_RATE},
        {3, 0, QZAEC_CHECK_SUPPRESSOR_FRAME_ODD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qzaec_check_suppressor(c.frame_length, c.sample_rate), c.code)
            << "N=" << c.frame_length << " rate " << c.sample_rate;
    }
    EXPECT_EQ(qzaec_check_link(128, 128), QZAEC_CHECK_OK);
    // Tried both ways round, because the lengths must be equal: a shorter frame on either side is
    // refused.
    EXPECT_EQ(qzaec_check_link(64, 128), QZAEC_CHECK_LINK_FRAME_LENGTH);
    EXPECT_EQ(qzaec_check_link(128, 64), QZAEC_CHECK_LINK_FRAME_LENGTH);
}

TEST(CheckMessage, NamesTheParameterAndItsRange) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {QZAEC_CHECK_CANCELLER_FRAME_LENGTH, "canceller frame_length out of range: allowed 1 to 128 samples"},
        {QZAEC_CHECK_CANCELLER_FRAME_FACTORS, "canceller frame_length has a prime factor above 17"},
        {QZAEC_CHECK_CANCELLER_FILTER_LENGTH, "canceller filter_length out of range: allowed 1 to 8 * frame_length"},
        {QZAEC_CHECK_CANCELLER_MIC_COUNT, "canceller mic_count out of range: allowed 1"},
        {QZAEC_CHECK_CANCELLER_SPEAKER_COUNT, "canceller speaker_count out of range: allowed 1"},
        {QZAEC_CHECK_CANCELLER_SAMPLE_RATE, "canceller sample_rate out of range: allowed 1 to 32767 Hz"},
        {QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH, "suppressor frame_length out of range: allowed 2 to 128 samples"},
        {QZAEC_CHECK_SUPPRESSOR_FRAME_ODD, "suppressor frame_length is odd: allowed even lengths from 2 to 128"},
        {QZAEC_CHECK_SUPPRESSOR_FRAME_FACTORS, "suppressor frame_length has a prime factor above 17"},
        {QZAEC_CHECK_SUPPRESSOR_SAMPLE_RATE, "suppressor sample_rate out of range: allowed 1 to 65535 Hz"},
        {QZAEC_CHECK_LINK_FRAME_LENGTH, "linked canceller frame_length differs from the suppressor's"},
        {QZAEC_CHECK_OK, "configuration fits"},
        {12, "unknown check code"},
        {-1, "unknown check code"},
    };
    // Holds the messages met so far, to show that no two known codes share one.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const std::string message = qzaec_check_message(c.code);
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test. A message may go on after the listed text.
        EXPECT_EQ(message.rfind(c.text, 0), 0u) << c.code << ": " << message;
        // insert gives false in second when the text is already there. The bounds leave out -1,
        // whose message begins like that of 12.
        if (c.code >= 0 && c.code <= QZAEC_CHECK_LINK_FRAME_LENGTH) { EXPECT_TRUE(seen.insert(message).second); }
    }
}

}  // namespace
