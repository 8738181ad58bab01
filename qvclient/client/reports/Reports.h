#pragma once

class EventWatcherTimer;

// The periodic reports to the panel server, called by the worker's timers on
// its loop thread. The report contents come later; until then they send
// nothing. sendSmtpReport sets the later intervals of its own timer.
void sendStatReport();
void sendWebReport();
void sendSmtpReport(EventWatcherTimer* timer);
void sendDiskReport();
