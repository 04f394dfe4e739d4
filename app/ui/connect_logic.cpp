#include "app/ui/connect_logic.h"

#include "app/models/core.h"

namespace quenlaris::app::ConnectLogic {

namespace {

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

bool isBreak(QChar c) {
    const char16_t u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

template <class Pred>
QString trimWith(const QString& text, Pred drop) {
    qsizetype start = 0, end = text.size();
    while (start < end && drop(text[start])) ++start;
    while (end > start && drop(text[end - 1])) --end;
    return text.mid(start, end - start);
}

}  // namespace

QString trimBlanks(const QString& text) { return trimWith(text, isBlank); }

QString trimBlanksAndBreaks(const QString& text) {
    return trimWith(text, [](QChar c) { return isBlank(c) || isBreak(c); });
}

QStringList lines(const QString& text) {
    QStringList out;
    QString current;
    for (QChar c : text) {
        if (isBreak(c)) {
            // CRLF and runs of breaks leave empty pieces, which are dropped.
            if (!current.isEmpty()) out.append(trimBlanks(current));
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty()) out.append(trimBlanks(current));
    return out;
}

bool isKeyLine(const QString& line) {
    if (line.size() != kKeyLength) return false;
    for (QChar c : line) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))) return false;
    }
    return true;
}

bool paste(Form& form, const QString& text) {
    bool keySeen = false;
    for (const QString& line : lines(text.left(kPasteLimit))) {
        if (line.contains(QLatin1Char(':')) && line.contains(QLatin1Char('.'))) {
            form.address = line;
        } else if (isKeyLine(line)) {
            keySeen = true;
            form.key = line;
        } else if (DeviceID::parse(line)) {
            form.deviceID = line;
        } else if (!line.isEmpty() && line.size() <= 32) {
            form.password = line;
        }
    }
    if (keySeen || !form.address.isEmpty()) {
        form.mode = Mode::Direct;
    } else if (!form.deviceID.isEmpty()) {
        form.mode = Mode::ByID;
    }
    return keySeen;
}

bool isValid(const Form& form, bool rendezvousReady) {
    if (form.mode == Mode::Direct) return !trimBlanks(form.address).isEmpty();
    return DeviceID::parse(form.deviceID).has_value() && rendezvousReady;
}

ViewerSession::Mode sessionMode(const Form& form) {
    if (form.filesOnly) return ViewerSession::Mode::Files;
    return form.control ? ViewerSession::Mode::Control : ViewerSession::Mode::View;
}

std::optional<QString> password(const Form& form) {
    if (form.password.isEmpty()) return std::nullopt;
    return form.password;
}

QString idForm(uint32_t id, const QString& sessionPassword) {
    return DeviceID::format(id) + QLatin1Char('\n') + sessionPassword;
}

QString addressForm(const QString& address, const QString& sessionPassword, const QString& publicKey) {
    QString text = address + QLatin1Char('\n') + sessionPassword;
    if (!publicKey.isEmpty()) text += QLatin1Char('\n') + publicKey;
    return text;
}

}  // namespace quenlaris::app::ConnectLogic
