#pragma once
// The one web view environment (profile) every web view of the Console process shares. Media may
// play without a user gesture and secure pages may load insecure content.
#include <qcoro/qcorotask.h>

class QWebEngineProfile;

// Adds the environment's browser arguments to this process's engine switches. The engine reads them once,
// when the first profile of the process starts it, so a process that makes web views of its own (a
// renderer) calls this before its first profile.
void addBrowserArguments();

// Empty until initWebViewEnv() has completed once.
extern QWebEngineProfile *sharedWebViewEnvironment;

// Creates the environment on first use; later calls complete at once. A failure passes to the
// caller and the next call tries again.
QCoro::Task<> initWebViewEnv();
