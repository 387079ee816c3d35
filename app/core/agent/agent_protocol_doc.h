#pragma once
// The guide with which an agent learns the screen's agent interface, served at "/agent/v1/docs".
#include <QString>

// The document in Markdown (Chinese), with its addresses naming the given port.
QString agentProtocolDocument(int port);
