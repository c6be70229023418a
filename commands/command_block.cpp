/*
 * Opens, saves and closes the block's secure configuration through the file layer's read and write
 * calls, keeping `config` and `modified` in step so that `modified` is set only while there are
 * unsaved changes.
 */
#include "commands/command_block.h"

#include <sys/stat.h>

#include "store/secure_file.h"

int config_open(CommandBlock& block) {
    // A configuration the block already holds is destroyed first, so reopening never leaks the old
    // one.
    if (block.config) CONF_destroy(block.config);
    block.config.reset();
    block.modified = 0;
    // Any stat failure, not only a missing file, takes the empty-configuration path.
    struct stat info;
    if (::stat(block.file.c_str(), &info) != 0) {
        // No such file yet: start with an empty configuration, which the first save
        // creates on disk.
        block.config = CONF_new();
        return block.config ? 1 : 0;
    }
    block.config = secure_config_read(block.file, block.password, block.cipher.c_str(),
                                      block.digest.c_str(), block.errors);
    return block.config ? 1 : 0;
}

int config_save(CommandBlock& block) {
    if (!block.config || !block.modified) return 1;
    if (!secure_config_write(*block.config, block.file, block.password, block.cipher.c_str(),
                             block.digest.c_str(), block.errors))
        return 0;
    block.modified = 0;
    return 1;
}

int config_close(CommandBlock& block) {
    // Closing twice gives 0 the second time.
    if (!block.config) return 0;
    CONF_destroy(block.config);
    block.config.reset();
    block.modified = 0;
    return 1;
}
