// The stand-in service's REST side: GET of a REST path answers the document the
// service's state gives for it, through the REST binding.
#pragma once

#include <QtGlobal>

class QObject;
class ServiceLink;

// Serves HTTP on 127.0.0.1 at that port (0: one the system picks, printed);
// false when it cannot listen.
bool startRestService(quint16 port, ServiceLink& link, QObject* parent);
