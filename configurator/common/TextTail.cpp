#include "common/TextTail.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

TextTail::TextTail(QPlainTextEdit* view, int maxLines, int maxCharacters, int maxLineCharacters,
                   const QString& cutMark)
    : view_(view), maxCharacters_(maxCharacters), maxLineCharacters_(maxLineCharacters),
      cutMark_(cutMark.size() < maxLineCharacters ? cutMark : QString()) {
    // The document drops its oldest blocks itself.
    view_->setMaximumBlockCount(maxLines);
}

QString TextTail::breakLines(const QString& text) {
    // A cut line holds this many characters of the sender's, then the mark.
    const int keep = maxLineCharacters_ - static_cast<int>(cutMark_.size());
    QString out;
    out.reserve(text.size() + (text.size() / keep + 1) * (cutMark_.size() + 1));
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            // The line ended within the bound: what waited is shown as it came.
            out += held_;
            out += c;
            held_.clear();
            openLine_ = 0;
            continue;
        }
        // Past the room before the mark (a pair of surrogates counted whole):
        // the character waits to see whether the line ends within the bound.
        if (!held_.isEmpty() || openLine_ + (c.isHighSurrogate() ? 2 : 1) > keep) {
            held_ += c;
            if (openLine_ + held_.size() <= maxLineCharacters_) continue;
            // The line goes beyond the bound: cut it here, and what waited
            // begins the next line.
            out += cutMark_;
            out += QLatin1Char('\n');
            out += held_;
            openLine_ = static_cast<int>(held_.size());
            held_.clear();
            continue;
        }
        out += c;
        ++openLine_;
    }
    return out;
}

void TextTail::append(const QString& text) {
    if (text.isEmpty()) return;
    QString piece = breakLines(text);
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
    held_.clear();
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
