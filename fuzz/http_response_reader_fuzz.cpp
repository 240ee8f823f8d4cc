// Server bytes through the HTTP/1.1 response reader, whole, byte by byte and in
// pieces picked by the input: all three must read the same response or fail the
// same way, the body must never pass the cap, and only format errors may come out.
#include "core/http_response_reader.h"

#include <cstddef>
#include <cstdint>

namespace {

enum class Failure { none, format, tooLarge, other };

struct Outcome {
    HttpResponseReader::State fed{};
    HttpResponseReader::State closed{};
    Failure failure = Failure::none;
    int status = 0;
    HttpsHeaders headers;
    QByteArray body;

    bool operator==(const Outcome&) const = default;
};

Failure failureOf(std::exception_ptr error)
{
    if (!error)
        return Failure::none;
    try {
        std::rethrow_exception(error);
    } catch (const HttpsResponseTooLargeException&) {
        return Failure::tooLarge;
    } catch (const FormatException&) {
        return Failure::format;
    } catch (...) {
        return Failure::other;
    }
}

// Tiny xorshift, so the split pattern follows from the input alone.
struct Pieces {
    uint32_t state;
    qsizetype next(qsizetype left)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return std::min<qsizetype>(left, 1 + qsizetype(state % 97));
    }
};

template <class NextPiece>
Outcome read(QByteArrayView input, qint64 cap, bool headRequest, NextPiece nextPiece)
{
    HttpResponseReader reader(cap, headRequest);
    for (qsizetype at = 0; at < input.size();) {
        const qsizetype take = nextPiece(input.size() - at);
        reader.feed(input.sliced(at, take));
        at += take;
        if (reader.response().body.size() > cap)
            __builtin_trap();
    }
    Outcome outcome;
    outcome.fed = reader.state();
    outcome.closed = reader.close();
    outcome.failure = failureOf(reader.error());
    if ((outcome.closed == HttpResponseReader::State::failed) != (outcome.failure != Failure::none))
        __builtin_trap();
    outcome.status = reader.response().status;
    outcome.headers = reader.response().headers;
    outcome.body = reader.takeResponse().body;
    if (outcome.body.size() > cap)
        __builtin_trap();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static constexpr qint64 kCaps[] = {0, 1, 10, 100, 1000, 4096, 65536, 1 << 20};
    const qint64 cap = kCaps[data[0] & 7];
    const bool headRequest = (data[0] & 8) != 0;
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 2, static_cast<qsizetype>(size - 2));

    const Outcome whole = read(input, cap, headRequest, [](qsizetype left) { return left; });
    if (whole.failure == Failure::other)
        __builtin_trap();
    const Outcome bytewise = read(input, cap, headRequest, [](qsizetype) { return qsizetype(1); });
    Pieces pieces{0x9E3779B9u ^ (uint32_t(data[1]) << 8 | data[0])};
    const Outcome split = read(input, cap, headRequest, [&](qsizetype left) { return pieces.next(left); });
    if (!(whole == bytewise) || !(whole == split))
        __builtin_trap();
    return 0;
}
