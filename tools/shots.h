// The steps of scripts/screenshots. Each dialog's file registers the pictures of its
// windows here; the program runs them after the main window's own pictures.
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class MainWindow;
class QWidget;

struct ShotContext {
    MainWindow& window;  // shown, with the demo CA open
    QString work_dir;    // a temporary directory for files the step makes
    QString ca_path;     // the demo CA (password "demo-ca-password")
    // Grabs widget (shown and laid out) into <name>.png of the pictures' directory.
    std::function<void(QWidget* widget, const QString& name)> save;
};

using ShotStep = std::function<void(ShotContext&)>;

std::vector<std::pair<std::string, ShotStep>>& shot_steps();

// A file-scope object of this type adds a step: static ShotRegistration r("name", fn);
struct ShotRegistration {
    ShotRegistration(const char* name, ShotStep step) {
        shot_steps().emplace_back(name, std::move(step));
    }
};
