/*
 * Sends error messages to the display's Error and other kinds to Info.
 */
#include "display/DisplayObserver.h"

void DisplayObserver::OnMessage(MessageKind kind, const std::string& line) {
    if (kind == MessageKind::Error)
        m_display.Error(line);
    else
        m_display.Info(line);
}
