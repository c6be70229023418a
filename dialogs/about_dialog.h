// Help / About: the About box `TkrandleAboutDlg`. Its version, legal-notice and
// special-build lines come from the version reader; it has no help number.
#pragma once

#include <QDialog>

#include "gui/version_info.h"

class QLabel;

class AboutDialog : public QDialog {
    Q_OBJECT

  public:
    // The texts of version; the program's own block by default.
    explicit AboutDialog(QWidget* parent = nullptr, const VersionInfo& version = VersionInfo());

    // The version line (object name "versionLabel"), the legal notice ("legalLabel") and
    // the special build ("specialBuildLabel"), as shown.
    QString version_text() const;
    QString legal_text() const;
    QString special_build_text() const;

  private:
    QLabel* version_;
    QLabel* legal_;
    QLabel* special_build_;
};
