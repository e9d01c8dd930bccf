#pragma once
// A read-only text view fed from outside (a target's console, the driver's log
// lines) keeps a bounded tail: at most maxLines lines and maxCharacters
// characters, the oldest dropped first, and no line longer than
// maxLineCharacters: a longer one is cut at the bound and goes on in a new
// line, so that a sender that never ends its line cannot make one paragraph
// that is laid out again with every piece it sends. A cut line ends in the cut
// mark, within the bound, so that a reader sees which line ends the sender did
// not send; the last characters before the bound wait (at most the mark's
// length) until the line ends or goes beyond it. Text is appended at the end,
// as plain text.

#include <QString>

class QPlainTextEdit;

class TextTail {
  public:
    // The mark a line cut at the bound ends in.
    static constexpr const char* kCutMark = " [cut]";

    TextTail(QPlainTextEdit* view, int maxLines, int maxCharacters, int maxLineCharacters,
             const QString& cutMark = QString());

    void append(const QString& text);
    // Empties the view.
    void clear();

  private:
    // The text as shown: lines cut at the bound, each cut marked; what waits
    // for the line's next character stays in held_.
    QString breakLines(const QString& text);
    void keepTail();

    QPlainTextEdit* view_;
    const int maxCharacters_;
    const int maxLineCharacters_;
    const QString cutMark_;
    // Characters of the view's last line, which has no line end yet.
    int openLine_ = 0;
    // Characters of that line not shown yet: with them it would pass the room
    // the cut mark leaves.
    QString held_;
};
