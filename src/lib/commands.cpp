// Filled in with the commands.
