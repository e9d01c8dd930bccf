// The target console's text: the bytes a target sends to its console port,
// cut into pieces as the network hands them over, through the UTF-8 decoder
// and into the bounded view. The first byte chooses where the pieces are cut.
// The decoder must give the same text whatever the cuts (a character split
// between pieces stays whole), and the view must keep its bounds: lines,
// characters, and no line longer than the line bound.
#include "QtFuzzApp.h"

#include "common/TextTail.h"
#include "common/Utf8Stream.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kMaxLines = 20;
constexpr int kMaxCharacters = 600;
constexpr int kMaxLineCharacters = 40;

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::qtApp();
    static QPlainTextEdit* view = new QPlainTextEdit;
    if (size < 1 || size > 2000) return 0;
    const uint8_t cuts = data[0];
    const QByteArray whole(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    Utf8Stream once;
    const QString expected = once.decode(whole);

    Utf8Stream stream;
    TextTail tail(view, kMaxLines, kMaxCharacters, kMaxLineCharacters,
                  QString::fromLatin1(TextTail::kCutMark));
    tail.clear();
    QString decoded, toView;
    qsizetype at = 0;
    for (unsigned step = 0; at < whole.size(); ++step) {
        // Pieces of 1 to 8 bytes, their lengths from the first byte's bits.
        const qsizetype n = std::min<qsizetype>(1 + ((cuts >> (step % 6)) & 7), whole.size() - at);
        const QString text = stream.decode(whole.mid(at, n));
        decoded += text;
        at += n;
        // The view takes the text of every fourth piece at once (the view's
        // work per append is what takes the time).
        toView += text;
        if ((step & 3) == 3 || at == whole.size()) {
            tail.append(toView);
            toView.clear();
        }
    }
    check(decoded == expected);

    QTextDocument* document = view->document();
    check(document->blockCount() <= kMaxLines);
    check(document->characterCount() - 1 <= kMaxCharacters);
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        check(block.length() - 1 <= kMaxLineCharacters);
    return 0;
}
