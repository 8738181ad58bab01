#pragma once

#include "Util/Json.h"

class QvcpRequest;
class QvcpRouter;

// "QV.panel.settings": the panel's switch for crash reports.
//
// Threads: registration before routing starts; the handler runs on the
// worker's loop thread.
class PanelSettingsHandler {
public:
    static void addRoutes(QvcpRouter& server);
    // Sends nothing on success; a "crashReportEnabled" that is not a boolean
    // throws the JSON library's type error and leaves the marker file alone.
    static void settings(QvcpRequest& request, json& data);
};
