// A user interface that records every message and answers from a script, for tests of the
// manager's windows.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <deque>

#include "token/user_interface.h"

namespace tarnel {

class ScriptedUserInterface : public UserInterface {
public:
    struct Message {
        QString text;
        QString caption;
        std::uint32_t style;
    };

    int ShowMessage(const QString& text, const QString& caption, std::uint32_t style) override {
        messages.append({text, caption, style});
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        return (style & kMbYesNo) ? kIdNo : kIdOk;
    }
    int AskPin(const PinPrompt&, SecureBuffer&) override { return kIdCancel; }
    QString ChooseFile(const QString&, const QString&, bool) override { return QString(); }
    void BeginWait(const QString& text) override { waits.append(text); }
    void EndWait() override {}

    QStringList texts() const {
        QStringList out;
        for (const auto& m : messages) out << m.text;
        return out;
    }

    QList<Message> messages;
    std::deque<int> answers;  // given in order; afterwards "no" / "OK"
    QStringList waits;
};

}  // namespace tarnel
