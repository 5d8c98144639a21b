// The lists of the pages: the window's local storage and the native secret
// commands (the credential store in the application, memory in a browser).
import { nativeApi } from '../shared/native.js';
import { createLists } from './lists.js';
import { rememberInAddressBook } from '../account/index.js';

export * from './lists.js';

export const lists = createLists({
  storage: () => globalThis.localStorage, secrets: nativeApi, addressBook: rememberInAddressBook,
});
export const {
  recentList, favoriteList, addRecent, removeRecent, isFavorite, toggleFavorite, setFavoriteLabel, replaceId,
  loadQuality, saveQuality, isNeverRemember, setNeverRemember, rememberedPassword, rememberPassword,
} = lists;
