// The product's identity as the page shows it (the bottom bar and About use the same values). The maker's web site
// and news page live only here: the back end keeps no copy of them.

export const PRODUCT_NAME = 'Vannodore Pellax';
/** Shown until the host answers app_version. */
export const APP_VERSION = '35.0924';
export const MAKER_NAME = 'Tessaverde';
export const MAKER_FIRST_YEAR = 2019;
/** The maker's web site, opened in the user's browser from About; open_url accepts only http(s) addresses. */
export const MAKER_SITE_URL = 'https://www.vannodore.example/';
/** The maker's news page, shown in the News dialog when a probe reaches it. */
export const NEWS_URL = 'https://vannodore.example/news/index.html';
