#include "common/Utf8Stream.h"

namespace {

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The bytes of a character that starts with this byte; 0 for no lead byte.
int sequenceLength(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

} // namespace

QString Utf8Stream::decode(const QByteArray& bytes) {
    QByteArray data = waiting_ + bytes;
    waiting_.clear();
    // A character begun within the last three bytes and not finished waits.
    qsizetype start = data.size();
    while (start > 0 && data.size() - start < 3 && isContinuation(data[start - 1]))
        --start;
    if (start > 0) {
        const qsizetype lead = start - 1;
        const int length = sequenceLength(data[lead]);
        if (length != 0 && data.size() - lead < length) {
            waiting_ = data.mid(lead);
            data.truncate(lead);
        }
    }
    // Each line on its own: no invalid byte can take a line end with it.
    QString text;
    text.reserve(data.size());
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = data.indexOf('\n', from);
        if (end < 0) break;
        text += QString::fromUtf8(data.constData() + from, end - from);
        text += QLatin1Char('\n');
        from = end + 1;
    }
    text += QString::fromUtf8(data.constData() + from, data.size() - from);
    return text;
}
