// Tsaveas: the page that names the file a wizard writes, in one of two modes: the new
// user's Telvo configuration file, or a certified user's certificate file.
#pragma once

#include <string>

#include "dialogs/form_page.h"

class QLineEdit;
class QPushButton;

enum class SaveasMode { kConfiguration, kCertificate };

class SaveasPage : public FormPage {
    Q_OBJECT

  public:
    explicit SaveasPage(SaveasMode mode, QWidget* parent = nullptr);
    // Not empty; no extension is added and the path is not otherwise tested here.
    std::optional<PageRefusal> check() override;

    SaveasMode mode() const { return mode_; }
    // The path the save dialog returned last (empty when none): the dialog itself
    // asked before that file would be replaced.
    const QString& chosen_in_dialog() const { return chosen_; }

    std::string outputFile;

  protected:
    void fill_controls() override;

  private:
    // The save dialog, starting from the edit's text; its choice replaces the text.
    void browse();

    SaveasMode mode_;
    QLineEdit* output_file_;
    QPushButton* browse_;
    QString chosen_;
};
