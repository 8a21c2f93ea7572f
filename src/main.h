// Start-up and supervision.
#pragma once

// Sets DMXconvert_flag from the presence of the marker file on the stick.
void check_percent_file();
