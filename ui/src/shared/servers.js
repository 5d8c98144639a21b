// The two servers of this build, put in by the page build from the same
// build settings as the program's (development builds use ".invalid" names).
/* global __TQV_SERVER_HOST__, __TQV_SERVER2_HOST__ */
export const SERVER_HOST = typeof __TQV_SERVER_HOST__ === 'string' ? __TQV_SERVER_HOST__ : 'remote.farlin.invalid';
export const SERVER2_HOST = typeof __TQV_SERVER2_HOST__ === 'string' ? __TQV_SERVER2_HOST__ : 'remote2.farlin.invalid';

export const defaultSignalUrl = () => `wss://${SERVER_HOST}/ws`;
export const apiBases = () => [`https://${SERVER_HOST}/api`, `https://${SERVER2_HOST}/remote/api`];
