#include "common/TextTail.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

TextTail::TextTail(QPlainTextEdit* view, int maxLines, int maxCharacters, int maxLineCharacters)
    : view_(view), maxCharacters_(maxCharacters), maxLineCharacters_(maxLineCharacters) {
    // The document drops its oldest blocks itself.
    view_->setMaximumBlockCount(maxLines);
}

QString TextTail::breakLines(const QString& text, int maxLineCharacters, int& openLine) {
    QString out;
    out.reserve(text.size() + text.size() / maxLineCharacters + 1);
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            out += c;
            openLine = 0;
            continue;
        }
        // Never between the two halves of a character outside the basic plane.
        if (openLine >= maxLineCharacters && !c.isLowSurrogate()) {
            out += QLatin1Char('\n');
            openLine = 0;
        }
        out += c;
        ++openLine;
    }
    return out;
}

void TextTail::append(const QString& text) {
    if (text.isEmpty()) return;
    QString piece = breakLines(text, maxLineCharacters_, openLine_);
    // Of a piece larger than the whole tail only its end can stay.
    if (piece.size() > maxCharacters_) piece = piece.right(maxCharacters_);
    QTextCursor cursor = view_->textCursor();
    cursor.movePosition(QTextCursor::End);
    view_->setTextCursor(cursor);
    view_->insertPlainText(piece);
    keepTail();
}

void TextTail::clear() {
    view_->clear();
    openLine_ = 0;
}

void TextTail::keepTail() {
    QTextDocument* document = view_->document();
    const int over = document->characterCount() - 1 - maxCharacters_;
    if (over <= 0) return;
    QTextCursor cut(document);
    cut.setPosition(0);
    cut.setPosition(over, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    QTextCursor end = view_->textCursor();
    end.movePosition(QTextCursor::End);
    view_->setTextCursor(end);
}
