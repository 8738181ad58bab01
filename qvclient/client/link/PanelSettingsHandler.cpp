#include "client/link/PanelSettingsHandler.h"

#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/CrashReport.h"

void PanelSettingsHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.panel.settings", false, QvcpConnection::JsonHandler(&PanelSettingsHandler::settings));
}

void PanelSettingsHandler::settings(QvcpRequest&, json& data) {
    if (!data.is_object() || !data.contains("crashReportEnabled")) return;
    // get<bool>() raises the type error for anything but a boolean.
    CrashReport::setEnabled(data["crashReportEnabled"].get<bool>());
}
