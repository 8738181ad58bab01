#include "client/reports/Reports.h"

void sendStatReport() {}
void sendWebReport() {}
void sendSmtpReport(EventWatcherTimer*) {}
void sendDiskReport() {}
